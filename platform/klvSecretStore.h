// Protecting secrets for the current user: values such as API keys that are kept in a settings
// file are either kept in the desktop's secret service, where one runs, or encrypted with a key
// that only the user can read, so the file never holds them in the clear.
//
// The secret service (org.freedesktop.secrets on the session bus, through libsecret) is used only
// after ConnectSecretService() found it answering; a value kept there is stored in the file as
// "klvkeyring1:" and the random name of its item (attribute "id" of the schema "klv.Secret").
//
// The file key is 32 random bytes in a file of mode 0600 in the user's configuration folder
// ($XDG_CONFIG_HOME/klv/secret.key, else ~/.config/klv/secret.key), made on first use. A key
// file (or the file a link names) that the group or others may read, write or run is refused,
// with the chmod command that fixes it in the message; it is never replaced. A value protected
// with it is text: the prefix "klvsecret1:" and the Base64 form of a 12-byte nonce, the AES-256-GCM
// cipher text and its 16-byte tag. A value without either prefix is plain text, which callers
// take as it stands and protect when they next write it.
#pragma once

#include <map>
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
  // The prefix that marks a value protected with the file key.
  static constexpr const char* ProtectedPrefix = "klvsecret1:";
  // The prefix that marks a value kept in the desktop's secret service.
  static constexpr const char* ServicePrefix = "klvkeyring1:";

  // Uses the key file named, or the user's default key file when the name is empty.
  explicit TklvSecretStore(std::string keyFileName = {});

  // The default key file of the current user.
  static std::string DefaultKeyFileName();
  const std::string& KeyFileName() const { return FKeyFileName; }

  // True when Value has one of the protected forms' prefixes (whether or not it can be opened).
  static bool IsProtected(const std::string& value);

  // Asks the session bus whether the desktop's secret service answers (it may be started on
  // demand). When it does, secrets protected from now on are kept there; otherwise the file key
  // protects them. Returns whether the service is used. Without this call the service is never
  // used.
  bool ConnectSecretService();
  bool UsesSecretService() const { return FUseService; }
  // One line for the log: where secrets are kept, and why not in the secret service when one
  // was looked for and not found.
  std::string Description() const;

  // Returns the protected form of Plain; an empty text stays empty. Previous is the form stored
  // so far: when it stands for Plain where secrets are now kept, it is returned unchanged, so a
  // save without a change writes the same text and makes no new item. With the secret service,
  // Plain goes to a new item labelled Label (a service that refuses it leaves the file key to
  // protect it). Makes the key file when there is none. Raises EklvSecretStoreError when the key
  // cannot be read or made.
  std::string Protect(const std::string& plain, const std::string& previous = {}, const std::string& label = {});

  // Removes the secret service's item that Stored names, once no file refers to it; nothing for
  // other values or when the service is not used. Never raises.
  void Forget(const std::string& stored);

  // Returns the plain text of Value. A value without the prefix is returned as it stands. A
  // protected value that cannot be opened (another user's or another key's, damaged, no key file)
  // gives an empty text and a reason in Warning; so does a value kept in a secret service that
  // does not run here or no longer has it. It never raises.
  std::string Unprotect(const std::string& value, std::string* warning = nullptr);

private:
  // Reads the key; with Create, makes a new key file when there is none.
  bool LoadKey(bool create, std::string& key, std::string& error);

  std::string FKeyFileName;
  bool FUseService = false;
  // The secret service's values this store has read or written (stored text, plain text): a save
  // without a change then needs no call to the service, which might ask a person to unlock it.
  std::map<std::string, std::string> FServiceValues;
  std::string FServiceMissing; // why the secret service is not used, once looked for
};

} // namespace klv
