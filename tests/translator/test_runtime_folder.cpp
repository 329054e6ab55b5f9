// The private runtime folder of recordings and voice files: where it is made, that nobody else
// can open it, that folders of ended runs go, and that a folder others could open is not used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/klvTestEnvironment.h"
#include "tests/support/klvTestPKI.h"
#include "translator/klvTranslator_RuntimeFolder.h"

using namespace klv;

namespace {

int Mode(const std::string& aPath) {
  struct stat st {};
  return ::stat(aPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The number of a process that has ended.
pid_t EndedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(RuntimeFolder, PrivatePerProcessAndLeftoversOfEndedRunsGo) {
  klvtest::TTempDir runtime;
  klvtest::TEnvironment env("XDG_RUNTIME_DIR", runtime.Path());
  RemoveTranslatorRuntimeFolder();
  const std::string base = runtime.File("klv-translator");
  ::mkdir(base.c_str(), 0700);
  const std::string stale = base + "/" + std::to_string(EndedProcess());
  ::mkdir(stale.c_str(), 0700);
  klvtest::WriteFile(stale + "/klvTranslator.wav", "speech of a run that crashed");

  const std::string folder = TranslatorRuntimeFolder();
  EXPECT_EQ(base + "/" + std::to_string(::getpid()), folder);
  EXPECT_EQ(0700, Mode(folder));
  EXPECT_FALSE(std::filesystem::exists(stale));
  // Only the last part of a name counts: a setting cannot lead outside the folder.
  EXPECT_EQ(folder + "/rec.wav", TranslatorRuntimeFile("../../home/user/rec.wav"));
  RemoveTranslatorRuntimeFolder();
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Made again on the next use.
  EXPECT_EQ(folder, TranslatorRuntimeFolder());
  RemoveTranslatorRuntimeFolder();
}

TEST(RuntimeFolder, AFolderOthersCanOpenIsNotUsed) {
  klvtest::TTempDir runtime, tmp;
  klvtest::TEnvironment env("XDG_RUNTIME_DIR", runtime.Path());
  klvtest::TEnvironment envTmp("TMPDIR", tmp.Path());
  RemoveTranslatorRuntimeFolder();
  const std::string base = runtime.File("klv-translator");
  ::mkdir(base.c_str(), 0777);
  ::chmod(base.c_str(), 0777);
  const std::string folder = TranslatorRuntimeFolder();
  EXPECT_EQ(0u, folder.rfind(tmp.Path() + "/klv-translator-", 0)) << folder;
  EXPECT_EQ(0700, Mode(folder));
  RemoveTranslatorRuntimeFolder();
}

} // namespace
