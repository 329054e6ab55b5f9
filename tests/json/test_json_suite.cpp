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
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(SuiteFolder() / aFolder, ec))
    if (entry.path().filename().string().rfind(aPrefix, 0) == 0) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Load(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text without the blanks between tokens: what the compact writer gives for valid JSON whose
// strings and numbers it keeps as written.
std::string WithoutBlanks(const std::string& aText) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < aText.size(); ++i) {
    char c = aText[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < aText.size()) out += aText[++i];
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string ReadAndWrite(std::string_view aText) {
  TklvJSON doc;
  doc.Read(aText);
  return doc.Text();
}

} // namespace

TEST(JSONSuite, ValidDocumentsParseWholeAndWriteBackTheSame) {
  const auto aFiles = SuiteFiles("test_parsing", "y_");
  ASSERT_FALSE(aFiles.empty()) << "no suite files in " << SuiteFolder();
  int checked = 0;
  for (const auto& file : aFiles) {
    const std::string text = Load(file);
    if (text.empty() || (text[0] != '{' && text[0] != '[')) continue;
    ++checked;
    // Whole and unchanged apart from the blanks: strings and numbers are kept raw.
    EXPECT_EQ(ReadAndWrite(text), WithoutBlanks(text)) << file.filename();
  }
  EXPECT_GT(checked, 50);
}

// Invalid, undecided and odd inputs: no crash, no hang, nothing read out of bounds (the
// sanitizer build watches), and what is written reads back to the same text.
TEST(JSONSuite, OtherDocumentsAreHandledSafely) {
  std::vector<fs::path> files = SuiteFiles("test_parsing", "n_");
  for (const char* prefix : {"i_"})
    for (auto& f : SuiteFiles("test_parsing", prefix)) files.push_back(f);
  for (auto& f : SuiteFiles("test_transform", "")) files.push_back(f);
  ASSERT_GT(files.size(), 100u);
  for (const auto& file : files) {
    const std::string text = Load(file);
    const std::string written = ReadAndWrite(text);
    EXPECT_EQ(ReadAndWrite(written), written) << file.filename();
  }
}
