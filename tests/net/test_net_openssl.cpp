#include <gtest/gtest.h>

#include <filesystem>

#include "net/klvNet_Exceptions.h"
#include "net/klvNet_Hash.h"
#include "net/klvNet_OpenSSL.h"

using namespace klv;
namespace fs = std::filesystem;

namespace {

// A folder holding links named like the libraries of one generation.
struct TLibFolder {
  fs::path Dir;
  TLibFolder() {
    Dir = fs::temp_directory_path() / ("klv_ossl_" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  ~TLibFolder() { fs::remove_all(Dir); }
  void Link(const std::string& name, const std::string& target) { fs::create_symlink(target, Dir / name); }
};

std::string SystemLib(const std::string& name) {
  for (const char* d : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/usr/lib/", "/lib/"})
    if (fs::exists(std::string(d) + name)) return std::string(d) + name;
  return "";
}

} // namespace

// Loading succeeds once per process, so these cases run in their own processes (ctest runs each
// test alone); when another test loaded the library first they are skipped.
TEST(NetOpenSSLBinding, FailureListsEveryFileTriedAndLaterAttemptUsesNewSettings) {
  if (IsOpenSSLLoaded()) GTEST_SKIP() << "library already loaded in this process";
  TLibFolder folder;
  SetOpenSSLLibPath(folder.Dir.string()); // no trailing delimiter: one is added
  SetOpenSSLAPIVersion(TOpenSSLAPIVersion::v1_1);
  const std::string d = folder.Dir.string() + "/";
  // Each name policy's order of crypto libraries tried (the SSL library only after its crypto).
  struct TCase {
    TOpenSSLSymLinks Policy;
    std::vector<std::string> Tried;
  } cases[] = {
      {TOpenSSLSymLinks::Default, {"so.1.1", "so.3", "so.1.0.0", "so"}},
      {TOpenSSLSymLinks::Load, {"so.1.1", "so.3", "so.1.0.0", "so"}},
      {TOpenSSLSymLinks::LoadFirst, {"so", "so.1.1", "so.3", "so.1.0.0"}},
      {TOpenSSLSymLinks::DontLoad, {"so.1.1"}},
  };
  for (const auto& c : cases) {
    SetOpenSSLSymLinks(c.Policy);
    EXPECT_FALSE(LoadOpenSSLLibrary());
    std::vector<std::string> expected;
    for (const auto& suffix : c.Tried) expected.push_back("Failed to load " + d + "libcrypto." + suffix + ".");
    EXPECT_EQ(OpenSSLLoadFailures(), expected) << static_cast<int>(c.Policy);
  }
  EXPECT_THROW(TIdHashSHA256().HashString("x"), EIdOSSLCouldNotLoadSSLLibrary);
  EXPECT_FALSE(TIdHashSHA256().IsAvailable());

  // The crypto library alone: the SSL library's name is reported.
  const std::string crypto = SystemLib("libcrypto.so.3"), ssl = SystemLib("libssl.so.3");
  ASSERT_FALSE(crypto.empty());
  folder.Link("libcrypto.so.3", crypto);
  SetOpenSSLAPIVersion(TOpenSSLAPIVersion::v3_0);
  EXPECT_FALSE(LoadOpenSSLLibrary());
  EXPECT_EQ(OpenSSLLoadFailures(), std::vector<std::string>{"Failed to load " + d + "libssl.so.3."});

  // After the failures, the next attempt uses the settings current at that moment.
  folder.Link("libssl.so.3", ssl);
  EXPECT_TRUE(LoadOpenSSLLibrary());
  EXPECT_TRUE(OpenSSLLoadFailures().empty());
  EXPECT_EQ(LoadedCryptoLibraryName(), d + "libcrypto.so.3");
  EXPECT_EQ(LoadedOpenSSLAPIVersion(), TOpenSSLAPIVersion::v3_0);
  // Later changes have no effect once loaded.
  SetOpenSSLLibPath("/nonexistent");
  EXPECT_TRUE(LoadOpenSSLLibrary());
  EXPECT_EQ(LoadedCryptoLibraryName(), d + "libcrypto.so.3");
}

TEST(NetOpenSSLBinding, DefaultsFallBackToTheInstalledGeneration) {
  if (IsOpenSSLLoaded()) GTEST_SKIP() << "library already loaded in this process";
  ResetOpenSSLBindingForTesting(); // generation 1.0, no folder, default name policy
  EXPECT_TRUE(LoadOpenSSLLibrary());
  EXPECT_EQ(LoadedCryptoLibraryName(), "libcrypto.so.3");
  EXPECT_EQ(LoadedSSLLibraryName(), "libssl.so.3");
  EXPECT_NE(GetOpenSSLProcAddress("SSL_CTX_new"), nullptr);
}
