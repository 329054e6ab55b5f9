// Opening a URL in the user's default web browser.
//
// By default the desktop's opener (xdg-open) is started without a shell, with the URL as its
// single argument, and waited for. A program without a desktop, or a test, installs its own
// handler with SetOpenURLHandler and takes the URL itself.
#pragma once

#include <functional>
#include <string>

namespace klv {

// Opens URL; returns false when the browser could not be started.
using TklvOpenURLHandler = std::function<bool(const std::string& URL)>;

// Opens URL through the installed handler, or through the desktop's opener when none is
// installed. A URL that starts with "-" or holds a control character is refused (false), so it
// can never reach the opener as an option.
bool OpenURL(const std::string& URL);

// Installs the handler that OpenURL uses from now on (an empty one restores the default).
// Returns the handler installed before.
TklvOpenURLHandler SetOpenURLHandler(TklvOpenURLHandler Handler);

// The default: starts the desktop's opener and waits for it; true when it ran and exited with
// status 0.
bool OpenURLWithDesktop(const std::string& URL);

} // namespace klv
