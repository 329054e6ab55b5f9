// The secret store: protected values open only with the key that made them, a plain value passes
// through unchanged, and anything that cannot be opened reads as empty with a reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/klvSecretStore.h"
#include "tests/platform/klvSecretServiceStandIn.h"

using namespace klv;
namespace fs = std::filesystem;

namespace {

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/klv-secret-XXXXXX";
    FDir = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(FDir); }
  std::string Path(const std::string& name) const { return (fs::path(FDir) / name).string(); }

  std::string FDir;
};

TEST_F(SecretStoreTest, RoundTripMakesAPrivateKeyFileAndNeverShowsThePlainText) {
  TklvSecretStore store(Path("conf/klv/secret.key"));
  const std::string secret = "sk-test-0123456789abcdef";
  const std::string a = store.Protect(secret);
  const std::string b = store.Protect(secret);
  EXPECT_TRUE(TklvSecretStore::IsProtected(a));
  EXPECT_EQ(a.find(secret), std::string::npos);
  EXPECT_NE(a, b) << "each value gets its own nonce";

  struct stat st {};
  ASSERT_EQ(::stat(store.KeyFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(store.KeyFileName()), 32u);

  std::string warning;
  EXPECT_EQ(store.Unprotect(a, &warning), secret);
  EXPECT_EQ(TklvSecretStore(store.KeyFileName()).Unprotect(b, &warning), secret);
  EXPECT_EQ(warning, "");
  EXPECT_EQ(store.Protect(""), "") << "an empty secret stays empty";
}

TEST_F(SecretStoreTest, PlainValuesPassThrough) {
  TklvSecretStore store(Path("secret.key"));
  for (const std::string plain : {"", "sk-plain", "klvsecret", "KLVSECRET1:x"}) {
    std::string warning;
    EXPECT_EQ(store.Unprotect(plain, &warning), plain);
    EXPECT_EQ(warning, "");
  }
  EXPECT_FALSE(fs::exists(store.KeyFileName())) << "reading never makes a key";
}

TEST_F(SecretStoreTest, ValuesThatCannotBeOpenedReadAsEmptyWithAWarning) {
  TklvSecretStore mine(Path("mine.key"));
  TklvSecretStore other(Path("other.key"));
  const std::string value = mine.Protect("sk-secret");
  std::string flipped = value;
  flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';

  struct TCase {
    const char* What;
    TklvSecretStore* Store;
    std::string Value;
  };
  TklvSecretStore none(Path("missing.key"));
  const TCase cases[] = {
      {"another user's key", &other, value},
      {"no key file at all", &none, value},
      {"a changed byte", &mine, flipped},
      {"cut short", &mine, value.substr(0, value.size() - 8)},
      {"not Base64", &mine, std::string(TklvSecretStore::ProtectedPrefix) + "@@@@"},
      {"prefix only", &mine, TklvSecretStore::ProtectedPrefix},
  };
  other.Protect("makes the other key");
  for (const auto& c : cases) {
    std::string warning;
    EXPECT_EQ(c.Store->Unprotect(c.Value, &warning), "") << c.What;
    EXPECT_NE(warning, "") << c.What;
    EXPECT_EQ(warning.find("klvsecret1"), std::string::npos) << "the warning does not echo the value";
  }
}

TEST_F(SecretStoreTest, ADamagedKeyFileIsAnErrorWhenProtecting) {
  std::ofstream(Path("short.key")) << "too short";
  ASSERT_EQ(::chmod(Path("short.key").c_str(), 0600), 0);
  TklvSecretStore store(Path("short.key"));
  EXPECT_THROW(store.Protect("sk"), EklvSecretStoreError);
  std::string warning;
  EXPECT_EQ(store.Unprotect(std::string(TklvSecretStore::ProtectedPrefix) + "AAAA", &warning), "");
}

// Programs that start at once on a new account each find no key file and make one: exactly one
// key wins and every program uses it; none fails because the file appeared under it.
TEST_F(SecretStoreTest, ProgramsMakingTheKeyFileAtOnceAllUseTheWinnersKey) {
  for (int round = 0; round < 200; ++round) {
    const std::string key = Path("race" + std::to_string(round) + "/secret.key");
    std::vector<std::string> values(4), errors(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < values.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          values[i] = TklvSecretStore(key).Protect("sk-" + std::to_string(i));
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    for (auto& t : threads) t.join();
    TklvSecretStore reader(key);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(errors[i], "") << "round " << round;
      ASSERT_EQ(reader.Unprotect(values[i]), "sk-" + std::to_string(i)) << "round " << round;
    }
  }
}

// A key that others can read or change protects nothing: refused, with the fix in the message,
// whether the name is the file or a link to it; the file is left as it is.
TEST_F(SecretStoreTest, AKeyFileOthersCanReachIsRefusedWithTheFix) {
  TklvSecretStore maker(Path("made.key"));
  const std::string value = maker.Protect("sk-secret");
  ASSERT_EQ(::symlink(Path("made.key").c_str(), Path("link.key").c_str()), 0);
  const struct {
    mode_t Mode;
    const char* Name; // the key file the store is given
    bool Refused;
  } cases[] = {
      {0644, "made.key", true},  {0640, "made.key", true},  {0604, "made.key", true},  {0620, "made.key", true},
      {0602, "made.key", true},  {0610, "made.key", true},  {0644, "link.key", true},  {0600, "made.key", false},
      {0400, "made.key", false}, {0700, "made.key", false}, {0600, "link.key", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(Path("made.key").c_str(), c.Mode), 0);
    const std::string file = Path(c.Name);
    const std::string trace = std::string(c.Name) + " " + std::to_string(c.Mode);
    TklvSecretStore store(file);
    std::string warning;
    const std::string plain = store.Unprotect(value, &warning);
    std::string error;
    try {
      store.Protect("sk-other");
    } catch (const EklvSecretStoreError& e) {
      error = e.what();
    }
    if (c.Refused) {
      EXPECT_EQ(plain, "") << trace;
      EXPECT_NE(warning.find("chmod 600 " + file), std::string::npos) << trace << ": " << warning;
      EXPECT_NE(error.find("chmod 600 " + file), std::string::npos) << trace << ": " << error;
    } else {
      EXPECT_EQ(plain, "sk-secret") << trace;
      EXPECT_EQ(warning, "") << trace;
      EXPECT_EQ(error, "") << trace;
    }
    struct stat st {};
    ASSERT_EQ(::stat(Path("made.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Mode) << trace << ": the file is left as it is";
  }
}

TEST(SecretStoreDefaults, KeyFileLivesInTheUsersConfigurationFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/some/where", 1);
  EXPECT_EQ(TklvSecretStore::DefaultKeyFileName(), "/some/where/klv/secret.key");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

// A save without a change writes the same text: the stored form is reused while it stands for
// the value, and replaced when the value changes or it was made with another key.
TEST_F(SecretStoreTest, AStoredFormThatStandsForTheValueIsKept) {
  TklvSecretStore store(Path("secret.key"));
  TklvSecretStore other(Path("other.key"));
  const std::string stored = store.Protect("sk-1");
  const struct {
    const char* What;
    std::string Plain, Previous;
    bool Kept;
  } cases[] = {
      {"the same value", "sk-1", stored, true},
      {"another value", "sk-2", stored, false},
      {"a plain value before", "sk-1", "sk-1", false},
      {"another key's value", "sk-1", other.Protect("sk-1"), false},
      {"a value of a secret service that does not run here", "sk-1", "klvkeyring1:00ff", false},
  };
  for (const auto& c : cases) {
    const std::string now = store.Protect(c.Plain, c.Previous);
    EXPECT_EQ(now == c.Previous, c.Kept) << c.What;
    EXPECT_EQ(store.Unprotect(now), c.Plain) << c.What;
  }
}

// Without a secret service answering on the session bus (no bus; a bus without the service) the
// file key protects secrets, the description says so and why, and a value that the service
// keeps elsewhere reads as empty with a reason, never as a plain key.
TEST_F(SecretStoreTest, WithoutASecretServiceTheFileKeyIsUsed) {
  klvtest::TPrivateBus bus(FDir);
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon runs a private bus";
  const struct {
    const char* What;
    std::string Address;
    std::string Why; // part of the description
  } cases[] = {
      {"no bus", "unix:path=" + Path("no-bus"), "the session bus cannot be reached"},
      {"a bus without the service", bus.Address(), "no secret service answers on the session bus"},
  };
  for (const auto& c : cases) {
    klvtest::TSessionBusAddress address(c.Address);
    TklvSecretStore store(Path("secret.key"));
    EXPECT_FALSE(store.ConnectSecretService()) << c.What;
    EXPECT_FALSE(store.UsesSecretService());
    const std::string description = store.Description();
    EXPECT_EQ(description.rfind(
                  "Secrets are kept in the settings file, protected with the key in " + Path("secret.key") + " (", 0),
              0u)
        << description;
    EXPECT_NE(description.find(c.Why), std::string::npos) << description;
    const std::string stored = store.Protect("sk-file");
    EXPECT_EQ(stored.rfind(TklvSecretStore::ProtectedPrefix, 0), 0u) << c.What;
    EXPECT_EQ(store.Unprotect(stored), "sk-file");
    std::string warning;
    EXPECT_TRUE(TklvSecretStore::IsProtected("klvkeyring1:0123"));
    EXPECT_EQ(store.Unprotect("klvkeyring1:0123", &warning), "") << c.What;
    EXPECT_NE(warning.find("secret service"), std::string::npos) << warning;
    store.Forget("klvkeyring1:0123"); // nothing to do, and no error
  }
  EXPECT_EQ(TklvSecretStore(Path("secret.key")).Description(),
            "Secrets are kept in the settings file, protected with the key in " + Path("secret.key"))
      << "never looked for";
}

// With a secret service on the session bus (the stand-in, on a private bus, reached through
// libsecret) secrets are kept there: the file names the item, a save without a change makes no
// new item, a file-protected value moves there, and a service that refuses the item leaves the
// value to the file key rather than losing it.
TEST_F(SecretStoreTest, WithASecretServiceSecretsAreKeptThere) {
  klvtest::TPrivateBus bus(FDir);
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon runs a private bus";
  klvtest::TSessionBusAddress address(bus.Address());
  klvtest::TSecretServiceStandIn service(bus.Address());
  ASSERT_TRUE(service.Running());
  TklvSecretStore store(Path("secret.key"));
  ASSERT_TRUE(store.ConnectSecretService());
  EXPECT_TRUE(store.UsesSecretService());
  EXPECT_EQ(store.Description(), "Secrets are kept in the desktop's secret service");

  const std::string stored = store.Protect("sk-kept", "", "klv-translator: OpenAI API key");
  EXPECT_EQ(stored.rfind(TklvSecretStore::ServicePrefix, 0), 0u) << stored;
  EXPECT_EQ(stored.find("sk-kept"), std::string::npos);
  auto items = service.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Secret, "sk-kept");
  EXPECT_EQ(items[0].Label, "klv-translator: OpenAI API key");
  EXPECT_EQ(items[0].Attributes["id"], stored.substr(std::strlen(TklvSecretStore::ServicePrefix)));
  EXPECT_FALSE(fs::exists(Path("secret.key"))) << "no file key is needed";
  std::string warning;
  EXPECT_EQ(TklvSecretStore(store).Unprotect(stored, &warning), "sk-kept");
  EXPECT_EQ(warning, "");

  EXPECT_EQ(store.Protect("sk-kept", stored), stored) << "unchanged";
  EXPECT_EQ(service.Items().size(), 1u) << "no new item for an unchanged value";
  const int reads = service.Reads();
  EXPECT_EQ(TklvSecretStore(store).Protect("sk-kept", stored), stored);
  EXPECT_EQ(service.Reads(), reads) << "a value this store knows needs no call that could ask for an unlock";
  TklvSecretStore fresh(Path("secret.key"));
  ASSERT_TRUE(fresh.ConnectSecretService());
  EXPECT_EQ(fresh.Protect("sk-kept", stored), stored) << "another program compares with the service";
  EXPECT_GT(service.Reads(), reads);
  const std::string changed = store.Protect("sk-new", stored);
  EXPECT_NE(changed, stored);
  EXPECT_EQ(service.Items().size(), 2u) << "the former item stays until no file names it";
  store.Forget(stored);
  items = service.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Secret, "sk-new");

  store.Forget(changed);
  EXPECT_EQ(store.Unprotect(changed, &warning), "") << "the service no longer holds it";
  EXPECT_NE(warning.find("does not hold it"), std::string::npos) << warning;

  const std::string inFile = TklvSecretStore(Path("secret.key")).Protect("sk-file");
  EXPECT_EQ(store.Unprotect(inFile), "sk-file") << "values protected with the file key still open";
  const std::string moved = store.Protect("sk-file", inFile);
  EXPECT_EQ(moved.rfind(TklvSecretStore::ServicePrefix, 0), 0u) << "and move to the service";
  EXPECT_EQ(store.Unprotect(moved), "sk-file");

  service.SetRefuseItems(true);
  const std::string refused = store.Protect("sk-refused");
  EXPECT_EQ(refused.rfind(TklvSecretStore::ProtectedPrefix, 0), 0u) << refused;
  EXPECT_EQ(store.Unprotect(refused), "sk-refused");
  klvtest::DisconnectSecretService();
}

} // namespace
