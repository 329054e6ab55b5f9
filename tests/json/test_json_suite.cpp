// The public JSON conformance suite, kept beside this file in json-test-suite/ (its licence and
// origin in json-test-suite/LICENSE and ABOUT.md).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/klvJSON.h"

using namespace klv;
namespace fs = std::filesystem;

namespace {

fs::path SuiteFolder() { return fs::path(KLV_JSON_SUITE_DIR); }

std::vector<fs::path> SuiteFiles(const char* aFolder, const char* aPrefix) {
  std::vector<fs::path> Files;
  std::error_code Ec;
  for (const auto& Entry : fs::directory_iterator(SuiteFolder() / aFolder, Ec))
    if (Entry.path().filename().string().rfind(aPrefix, 0) == 0) Files.push_back(Entry.path());
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string Load(const fs::path& aFile) {
  std::ifstream In(aFile, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// The text without the blanks between tokens: what the compact writer gives for valid JSON whose
// strings and numbers it keeps as written.
std::string WithoutBlanks(const std::string& aText) {
  std::string Out;
  bool InString = false;
  for (size_t I = 0; I < aText.size(); ++I) {
    char C = aText[I];
    if (InString) {
      Out += C;
      if (C == '\\' && I + 1 < aText.size())
        Out += aText[++I];
      else if (C == '"')
        InString = false;
    } else if (C == '"') {
      InString = true;
      Out += C;
    } else if (C != ' ' && C != '\t' && C != '\n' && C != '\r') {
      Out += C;
    }
  }
  return Out;
}

std::string ReadAndWrite(std::string_view aText) {
  TklvJSON Doc;
  Doc.Read(aText);
  return Doc.Text();
}

} // namespace

TEST(JSONSuite, ValidDocumentsParseWholeAndWriteBackTheSame) {
  const auto Files = SuiteFiles("test_parsing", "y_");
  ASSERT_FALSE(Files.empty()) << "no suite files in " << SuiteFolder();
  int Checked = 0;
  for (const auto& File : Files) {
    const std::string Text = Load(File);
    if (Text.empty() || (Text[0] != '{' && Text[0] != '[')) continue;
    ++Checked;
    // Whole and unchanged apart from the blanks: strings and numbers are kept raw.
    EXPECT_EQ(ReadAndWrite(Text), WithoutBlanks(Text)) << File.filename();
  }
  EXPECT_GT(Checked, 50);
}

// Invalid, undecided and odd inputs: no crash, no hang, nothing read out of bounds (the
// sanitizer build watches), and what is written reads back to the same text.
TEST(JSONSuite, OtherDocumentsAreHandledSafely) {
  std::vector<fs::path> Files = SuiteFiles("test_parsing", "n_");
  for (const char* Prefix : {"i_"})
    for (auto& F : SuiteFiles("test_parsing", Prefix)) Files.push_back(F);
  for (auto& F : SuiteFiles("test_transform", "")) Files.push_back(F);
  ASSERT_GT(Files.size(), 100u);
  for (const auto& File : Files) {
    const std::string Text = Load(File);
    const std::string Written = ReadAndWrite(Text);
    EXPECT_EQ(ReadAndWrite(Written), Written) << File.filename();
  }
}
