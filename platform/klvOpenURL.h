// Opening a URL in the user's default web browser.
//
// By default the desktop's opener (xdg-open, found on PATH) is started without a shell and
// waited for. A web address (http, https) is not handed to it as an argument, where every local
// user could read it: the opener gets the path of a page of mode 0600, in a folder of mode 0700
// in $XDG_RUNTIME_DIR (else $TMPDIR or /tmp), that sends the browser on to the address. Other
// addresses are its single argument. A program without a desktop, or a test, installs its own
// handler with SetOpenURLHandler and takes the URL itself.
#pragma once

#include <functional>
#include <string>

namespace klv {

// Opens URL; returns false when the browser could not be started.
using TklvOpenURLHandler = std::function<bool(const std::string& url)>;

// Opens URL through the installed handler, or through the desktop's opener when none is
// installed. A URL that starts with "-" or holds a control character is refused (false), so it
// can never reach the opener as an option.
bool OpenURL(const std::string& url);

// Installs the handler that OpenURL uses from now on (an empty one restores the default).
// Returns the handler installed before.
TklvOpenURLHandler SetOpenURLHandler(TklvOpenURLHandler handler);

// The default: starts the desktop's opener and waits for it; true when it ran and exited with
// status 0 (false too when the page for a web address could not be written). The page written
// last is removed when the next one is written and when the program ends.
bool OpenURLWithDesktop(const std::string& url);

} // namespace klv
