// Protecting secrets for the current user: values such as API keys that are kept in a settings
// file are encrypted with a key that only the user can read, so the file never holds them in the
// clear.
//
// The key is 32 random bytes in a file of mode 0600 in the user's configuration folder
// ($XDG_CONFIG_HOME/klv/secret.key, else ~/.config/klv/secret.key), made on first use. A key
// file (or the file a link names) that the group or others may read, write or run is refused,
// with the chmod command that fixes it in the message; it is never replaced. A protected
// value is text: the prefix "klvsecret1:" and the Base64 form of a 12-byte nonce, the AES-256-GCM
// cipher text and its 16-byte tag. A value without the prefix is plain text, which callers take as
// it stands and protect when they next write it.
#pragma once

#include <string>

#include "base/klvSysUtils.h"

namespace klv {

// The key could not be read or made, or encryption failed.
class EklvSecretStoreError : public Exception {
public:
  using Exception::Exception;
};

class TklvSecretStore {
public:
  // The prefix that marks a protected value.
  static constexpr const char* ProtectedPrefix = "klvsecret1:";

  // Uses the key file named, or the user's default key file when the name is empty.
  explicit TklvSecretStore(std::string KeyFileName = {});

  // The default key file of the current user.
  static std::string DefaultKeyFileName();
  const std::string& KeyFileName() const { return FKeyFileName; }

  // True when Value has the protected form's prefix (whether or not it can be opened).
  static bool IsProtected(const std::string& Value);

  // Returns the protected form of Plain; an empty text stays empty. Makes the key file when
  // there is none. Raises EklvSecretStoreError when the key cannot be read or made.
  std::string Protect(const std::string& Plain);

  // Returns the plain text of Value. A value without the prefix is returned as it stands. A
  // protected value that cannot be opened (another user's or another key's, damaged, no key file)
  // gives an empty text and a reason in Warning; it never raises.
  std::string Unprotect(const std::string& Value, std::string* Warning = nullptr);

private:
  // Reads the key; with Create, makes a new key file when there is none.
  bool LoadKey(bool Create, std::string& Key, std::string& Error);

  std::string FKeyFileName;
};

} // namespace klv
