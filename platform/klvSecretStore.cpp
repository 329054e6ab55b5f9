#include "platform/klvSecretStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/klvFileUtils.h"
#include "base/klvHandles.h"
#include "base/klvLazyLibrary.h"
#include "base/klvStrUtils.h"
#include "base/klvSysUtils.h"

namespace klv {

namespace {

constexpr size_t KeySize = 32;
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
// Bound to every cipher text, so a value protected by a later format is not read as this one.
constexpr const char* AssociatedData = "klvsecret1";

// The Base64 form this store writes: standard alphabet, padded, whole groups of four; anything
// else is no value of the store's.
bool ReadBase64(const std::string& text, std::string& data) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.empty() || text.size() % 4 != 0 || text.find_first_not_of(letters) != std::string::npos) return false;
  try {
    data = Base64Decode(text);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

using TCipher = TklvCHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

std::string ErrnoText() { return std::strerror(errno); }

// Reads the key; Missing tells a key file that is not there from one that cannot be read.
bool ReadKeyFile(const std::string& fileName, std::string& aKey, std::string& error, bool* missing = nullptr) {
  if (missing) *missing = false;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    error = "cannot open the key file " + fileName + ": " + ErrnoText();
    return false;
  }
  // A key that others may read or write protects nothing: it is refused, as ssh refuses such a
  // private key. The file opened is checked, so a link to such a file is refused too.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read the key file " + fileName + ": " + ErrnoText();
    ::close(fd);
    return false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = "the key file " + fileName + " is open to other users (mode " + mode +
            "); make it private with: chmod 600 " + fileName;
    ::close(fd);
    return false;
  }
  std::string data(KeySize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != KeySize) {
    error = "the key file " + fileName + " is damaged";
    return false;
  }
  data.resize(KeySize);
  aKey = std::move(data);
  return true;
}

// Makes the key file: a new random key written to a temporary file of mode 0600 that is then
// linked under the final name, so a reader never sees a half-written key and two processes
// starting at once agree on one key: link() never replaces, so the first wins and the others
// find its key there (EEXIST is no failure).
bool CreateKeyFile(const std::string& fileName, std::string& aError) {
  namespace fs = std::filesystem;
  const fs::path path(fileName);
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      aError = "cannot make the folder " + path.parent_path().string() + ": " + ec.message();
      return false;
    }
  }
  unsigned char key[KeySize];
  if (RAND_bytes(key, static_cast<int>(KeySize)) != 1) {
    aError = "no random numbers for a new key";
    return false;
  }
  const int error = WriteFileAtomically(fileName, std::string_view(reinterpret_cast<const char*>(key), KeySize),
                                        {0600, /*Sync*/ true, /*Replace*/ false});
  if (error != 0) aError = "cannot write the key file " + fileName + ": " + std::strerror(error);
  return error == 0;
}

// The items of the secret service: each has the random name that the settings file stores.
const SecretSchema* ServiceSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "klv.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "id";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// GLib and libsecret results held by their owners, each freed by its library's function when
// its holder goes, on every path.
using TGError = TklvCHandle<GError, g_error_free>;
using TGString = TklvCHandle<gchar, g_free>;
using TGVariant = TklvCHandle<GVariant, g_variant_unref>;
using TSecretPassword = TklvCHandle<gchar, secret_password_free>;
using TGHashTable = TklvCHandle<GHashTable, g_hash_table_unref>;
template <class T> using TGObject = TklvCHandle<T, g_object_unref>;

// The GError** argument of a call: the error the call sets passes to Holder when the call's
// full expression ends, as in f(..., TGErrorOut(error)).
class TGErrorOut {
public:
  explicit TGErrorOut(TGError& holder) : FHolder(holder) {}
  ~TGErrorOut() { FHolder.reset(FError); }
  TGErrorOut(const TGErrorOut&) = delete;
  TGErrorOut& operator=(const TGErrorOut&) = delete;
  operator GError**() { return &FError; }

private:
  TGError& FHolder;
  GError* FError = nullptr;
};

// The attributes that name the item Id in the service; the table refers to Id's text.
TGHashTable ItemAttributes(const std::string& id) {
  TGHashTable attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("id"), const_cast<char*>(id.c_str()));
  return attributes;
}

// The message of a GLib error.
std::string ErrorText(const TGError& error) { return error && error->message ? error->message : "unknown error"; }

// Whether the secret service answers on the session bus; Why says why not. The probe uses a
// connection of its own (closed afterwards) and a short time limit, so a bus without the service
// or a service that hangs costs a few seconds at most, once.
bool SecretServiceAnswers(std::string& why) {
  TGError error;
  const TGString address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, TGErrorOut(error)));
  if (!address) {
    why = "there is no session bus (" + ErrorText(error) + ")";
    return false;
  }
  TGObject<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, TGErrorOut(error)));
  if (!bus) {
    why = "the session bus cannot be reached (" + ErrorText(error) + ")";
    return false;
  }
  // Ping starts a service that the bus can start on demand and fails at once when none is there.
  const TGVariant reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, TGErrorOut(error)));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  bus.reset();
  if (!reply) {
    const bool missing = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    why = missing ? "no secret service answers on the session bus"
                  : "the secret service does not answer (" + ErrorText(error) + ")";
    return false;
  }
  // libsecret must be able to open a session with it too. Its connection to the bus is the
  // process's shared one, which by default ends the program when the bus goes away: a secret
  // service is no reason to end, so that is turned off before libsecret takes it over.
  TGObject<GDBusConnection> shared(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (shared) g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
  const TGObject<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, TGErrorOut(error)));
  shared.reset();
  if (!service) {
    why = "the secret service cannot be used (" + ErrorText(error) + ")";
    return false;
  }
  return true;
}

// The secret of the item named Id; false with Error when there is none or the service fails.
bool ServiceLookup(const std::string& aId, std::string& aSecret, std::string& aError) {
  TGError error;
  const TSecretPassword found(
      secret_password_lookupv_sync(ServiceSchema(), ItemAttributes(aId).get(), nullptr, TGErrorOut(error)));
  if (error) {
    aError = "the desktop's secret service failed: " + ErrorText(error);
    return false;
  }
  if (!found) {
    aError = "the desktop's secret service does not hold it";
    return false;
  }
  aSecret = found.get();
  return true;
}

std::string RandomHex(size_t bytes) {
  std::string data(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(bytes)) != 1) return {};
  return HexEncode(data);
}

} // namespace

TklvSecretStore::TklvSecretStore(std::string keyFileName)
    : FKeyFileName(keyFileName.empty() ? DefaultKeyFileName() : std::move(keyFileName)) {}

std::string TklvSecretStore::DefaultKeyFileName() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = ".";
  return base + "/klv/secret.key";
}

bool TklvSecretStore::IsProtected(const std::string& value) {
  return value.rfind(ProtectedPrefix, 0) == 0 || value.rfind(ServicePrefix, 0) == 0;
}

bool TklvSecretStore::ConnectSecretService() {
  // Without the libraries (opened here, on first use) there is no secret service to use either.
  try {
    FUseService = SecretServiceAnswers(FServiceMissing);
  } catch (const EklvLibraryError& e) {
    FUseService = false;
    FServiceMissing = e.what();
  }
  if (FUseService) FServiceMissing.clear();
  return FUseService;
}

std::string TklvSecretStore::Description() const {
  if (FUseService) return "Secrets are kept in the desktop's secret service";
  return "Secrets are kept in the settings file, protected with the key in " + FKeyFileName +
         (FServiceMissing.empty() ? std::string() : " (" + FServiceMissing + ")");
}

void TklvSecretStore::Forget(const std::string& stored) {
  if (!FUseService || stored.rfind(ServicePrefix, 0) != 0) return;
  FServiceValues.erase(stored);
  const std::string id = stored.substr(std::strlen(ServicePrefix));
  // A failure leaves the item in the service; the error is dropped with its holder.
  TGError error;
  secret_password_clearv_sync(ServiceSchema(), ItemAttributes(id).get(), nullptr, TGErrorOut(error));
}

bool TklvSecretStore::LoadKey(bool create, std::string& aKey, std::string& error) {
  bool missing = false;
  if (ReadKeyFile(FKeyFileName, aKey, error, &missing)) return true;
  // Only a key file that is not there is made; one that cannot be read is never replaced. When
  // another process makes it meanwhile, the link below fails harmlessly and its key is read.
  if (!create || !missing) return false;
  if (!CreateKeyFile(FKeyFileName, error)) return false;
  return ReadKeyFile(FKeyFileName, aKey, error);
}

std::string TklvSecretStore::Protect(const std::string& plain, const std::string& previous, const std::string& label) {
  if (plain.empty()) return {};
  if (FUseService) {
    if (previous.rfind(ServicePrefix, 0) == 0) {
      const auto known = FServiceValues.find(previous);
      if (known != FServiceValues.end()) {
        if (known->second == plain) return previous;
      } else {
        std::string secret, failure;
        const bool same =
            ServiceLookup(previous.substr(std::strlen(ServicePrefix)), secret, failure) && secret == plain;
        OPENSSL_cleanse(secret.data(), secret.size());
        if (same) {
          FServiceValues[previous] = plain;
          return previous;
        }
      }
    }
    const std::string id = RandomHex(16);
    TGError error;
    if (!id.empty() && secret_password_storev_sync(ServiceSchema(), ItemAttributes(id).get(), SECRET_COLLECTION_DEFAULT,
                                                   label.empty() ? "klv secret" : label.c_str(), plain.c_str(), nullptr,
                                                   TGErrorOut(error))) {
      FServiceValues[ServicePrefix + id] = plain;
      return ServicePrefix + id;
    }
    // A service that refuses the item (no default keyring, locked and not unlocked): the file
    // key protects the value instead, so it is never lost.
  } else if (previous.rfind(ProtectedPrefix, 0) == 0) {
    std::string warning;
    std::string secret = Unprotect(previous, &warning);
    const bool same = warning.empty() && secret == plain;
    OPENSSL_cleanse(secret.data(), secret.size());
    if (same) return previous;
  }
  std::string key, error;
  if (!LoadKey(true, key, error)) throw EklvSecretStoreError("Cannot protect a secret: " + error);

  unsigned char nonce[NonceSize];
  if (RAND_bytes(nonce, static_cast<int>(NonceSize)) != 1)
    throw EklvSecretStoreError("Cannot protect a secret: no random numbers");
  std::string out(reinterpret_cast<const char*>(nonce), NonceSize);
  out.resize(NonceSize + plain.size() + TagSize);
  auto* cipherText = reinterpret_cast<unsigned char*>(out.data() + NonceSize);

  TCipher ctx(EVP_CIPHER_CTX_new());
  int len = 0, total = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(AssociatedData),
                              static_cast<int>(std::strlen(AssociatedData))) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipherText, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipherText + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), cipherText + total) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok || static_cast<size_t>(total) != plain.size())
    throw EklvSecretStoreError("Cannot protect a secret: encryption failed");
  return std::string(ProtectedPrefix) + Base64Encode(out);
}

std::string TklvSecretStore::Unprotect(const std::string& value, std::string* warning) {
  if (!IsProtected(value)) return value;
  auto fail = [&](const std::string& reason) {
    if (warning) *warning = "A protected secret cannot be read (" + reason + "); it is left empty";
    return std::string();
  };
  if (value.rfind(ServicePrefix, 0) == 0) {
    if (!FUseService) return fail("it is kept in a desktop secret service, which does not answer here");
    std::string secret, error;
    if (!ServiceLookup(value.substr(std::strlen(ServicePrefix)), secret, error)) return fail(error);
    FServiceValues[value] = secret;
    return secret;
  }
  std::string data;
  if (!ReadBase64(value.substr(std::strlen(ProtectedPrefix)), data) || data.size() < NonceSize + TagSize)
    return fail("the value is damaged");
  std::string key, error;
  if (!LoadKey(false, key, error)) return fail(error);

  const size_t textSize = data.size() - NonceSize - TagSize;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::string plain(textSize, '\0');
  TCipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(AssociatedData),
                              static_cast<int>(std::strlen(AssociatedData))) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + NonceSize,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize),
                                const_cast<unsigned char*>(bytes + NonceSize + textSize)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("it was protected with another key or is damaged");
  }
  return plain;
}

} // namespace klv
