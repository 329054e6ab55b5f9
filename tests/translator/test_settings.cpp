// The settings file, the protected secrets, the choice lists, the presets and the voice-row
// readers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/klvSecretStore.h"
#include "tests/platform/klvSecretServiceStandIn.h"
#include "translator/klvIniFile.h"
#include "translator/klvTranslator_Lists.h"
#include "translator/klvTranslator_Settings.h"

using namespace klv;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends byte for byte; a file that cannot be opened reads as an empty
// string.
std::string ReadAll(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs Body where files of mode 000 cannot be read: as the tests' user, or, when that is root
// (which reads any file), in a child process as "nobody" that is given Folder. Returns Body's
// complaint, empty when all was well.
std::string WithoutPrivileges(const std::string& folder, const std::function<std::string()>& body) {
  // A user other than root cannot read a mode-000 file, so Body can run right here.
  if (::geteuid() != 0) return body();
  // The files and folder are handed to uid and gid 65534 so the child, once it is that user, can
  // still enter the 0700 folder while mode 000 still keeps it out of the file; lchown changes a
  // link itself, not its target.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (::lchown(e.path().c_str(), 65534, 65534) != 0) return "cannot give the files away";
  if (::chown(folder.c_str(), 65534, 65534) != 0) return "cannot give the folder away";
  // The child's memory is its own, so its complaint comes back through this pipe.
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // setgid has to come before setuid, because once root is given up the group can no longer be
    // changed.
    std::string complaint = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
    // A failed write exits with 2, which the parent marks as a failed child.
    if (::write(out[1], complaint.data(), complaint.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading ends at end of file, which comes only because the parent has closed its own write end;
  // otherwise read would wait forever.
  std::string complaint;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) complaint.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or exited non-zero never reports success, even when its complaint is
  // empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complaint += " (the child failed)";
  return complaint;
}

// Each test gets a new temporary folder, removed in TearDown together with any key file made in
// it.
class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp fills in the Xs in place, so the pattern has to be a writable array, not a literal.
    char pattern[] = "/tmp/klv-settings-XXXXXX";
    FDir = ::mkdtemp(pattern);
    // The conf folder does not exist yet, so a test that does not call WriteIni starts without a
    // settings file.
    FIni = FDir + "/conf/klv-translator.ini";
  }
  void TearDown() override { fs::remove_all(FDir); }
  void WriteIni(const std::string& text) {
    fs::create_directories(fs::path(FIni).parent_path());
    std::ofstream(FIni, std::ios::binary) << text;
  }

  std::string FDir, FIni;
  // Tests that touch secrets call UseKey first, so the key file lives in the test's folder and
  // goes with it.
  TklvSecretStore FSecrets{"/tmp/unused"};
  void UseKey() { FSecrets = TklvSecretStore(FDir + "/secret.key"); }
};

// The settings file stores rows by their number, so these positions are pinned: a row that moved
// would change what a saved file means.
TEST(TranslatorLists, RowsAndOrderAreTheStoredPositions) {
  // The sizes are checked first so that every .at() below is in range.
  ASSERT_EQ(SpeechToTextLanguages().size(), 165u);
  ASSERT_EQ(GoogleVoices().size(), 415u);
  ASSERT_EQ(AmazonVoices().size(), 90u);
  struct TRow {
    const std::vector<std::string>& List;
    size_t Index;
    const char* Text;
  };
  const TRow rows[] = {
      {SpeechToTextLanguages(), 0, "ab-Abkhazian"},
      {SpeechToTextLanguages(), 38, "en-English"},
      {SpeechToTextLanguages(), 47, "Gaelic-gd"},
      {SpeechToTextLanguages(), 61, "Motu-Hiri"},
      {SpeechToTextLanguages(), 104, "ii-Sichuan Yi"},
      {SpeechToTextLanguages(), 156, "vo-Volapük"},
      {SpeechToTextLanguages(), 164, "zu-Zulu"},
      {GoogleVoices(), 0, "af-ZA-Standard-A_af-ZA_FEMALE"},
      {GoogleVoices(), 2, "ar-XA-Standard-B_ar-XA_MALE"},
      {GoogleVoices(), 102, "en-US-Standard-A_en-US_MALE"},
      {GoogleVoices(), 414, "vi-VN-Wavenet-D_vi-VN_MALE"},
      {AmazonVoices(), 0, "Zeina_arb_Female_No"},
      {AmazonVoices(), 23, "Joanna_en-US_Female_Yes"},
      {AmazonVoices(), 36, "Léa_fr-FR_Female_Yes"},
      {AmazonVoices(), 81, "Andrés_es-MX_Male_Yes"},
      {AmazonVoices(), 89, "Gwyneth_cy-GB_Female_No"},
      {AudioRecorderModes(), 0, "Manual"},
      {AudioRecorderModes(), 1, "Auto"},
      {TextToSpeechProviders(), 0, "System"},
      {TextToSpeechProviders(), 2, "Amazon"},
      {TextToSpeechProviders(), 3, "Live voice"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.List.at(r.Index), r.Text) << r.Index;
  // Each Google row is id_language_gender, and its id must begin with the language field.
  for (const auto& g : GoogleVoices()) {
    const auto a = g.find('_'), b = g.rfind('_');
    // For "af-ZA-Standard-A_af-ZA_FEMALE": a is 16, b is 22, the middle field "af-ZA" has 5
    // characters, and the first 5 characters of the row are "af-ZA" too.
    EXPECT_EQ(g.substr(0, g.substr(a + 1, b - a - 1).size()), g.substr(a + 1, b - a - 1)) << g;
  }
}

TEST(TranslatorPresets, EachPresetSelectsItsSpokenLanguageAndATargetLanguage) {
  // The desktop speaks German: each preset's language is the spoken one, translated into German
  // (and into English when German is spoken).
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const struct {
    const char* Text;
    const char* Language;
  } presets[] = {{"English", "en-English"}, {"German", "de-German"}, {"French", "fr-French"}, {"Italian", "it-Italian"},
                 {"Spanish", "es-Spanish"}, {"Dutch", "nl-Dutch"},   {"Polish", "pl-Polish"}};
  ASSERT_EQ(QuickConfigurations().size(), std::size(presets));
  for (int i = 0; i < static_cast<int>(std::size(presets)); ++i) {
    // Fields no preset should touch are given values other than their defaults, so the comparison
    // below catches a preset that resets them.
    TklvTranslatorSettings s;
    s.GoogleVoice = 7;
    s.AmazonVoice = 9;
    s.Provider = tpAmazon;
    ApplyQuickConfiguration(s, i);
    EXPECT_EQ(QuickConfigurations()[i].Text, presets[i].Text);
    EXPECT_EQ(SpeechToTextLanguages().at(s.Language), presets[i].Language);
    TklvTranslatorSettings expected;
    expected.GoogleVoice = 7;
    expected.AmazonVoice = 9;
    expected.Provider = tpAmazon;
    // The preset's own index is kept in the settings.
    expected.QuickConfiguration = i;
    expected.Language = s.Language;
    // A preset fixes the spoken language, so detection is turned off.
    expected.DetectLanguage = false;
    // The target must differ from the spoken language: German speech goes into English, every
    // other language into German.
    expected.TranslateInto = std::string(presets[i].Text) == "German" ? "en" : "de";
    EXPECT_EQ(s, expected) << "a preset touches nothing but the languages";
  }
  unsetenv("LC_ALL");
  TklvTranslatorSettings s;
  s.QuickConfiguration = 6;
  s.Language = 3;
  // With -1 the stored preset 6 (Polish) is applied again; the loop above has shown that row 112
  // is "pl-Polish".
  ApplyQuickConfiguration(s, -1);
  EXPECT_EQ(s.Language, 112) << "-1 applies the chosen preset";
  s.Language = 3;
  // 7 is one past the seven presets: the chosen preset is cleared, but the language stays.
  ApplyQuickConfiguration(s, 7);
  EXPECT_EQ(s.QuickConfiguration, -1);
  EXPECT_EQ(s.Language, 3) << "a preset outside the list changes nothing";
}

TEST(TranslatorVoiceRows, ReadersSplitTheChosenRow) {
  TklvTranslatorSettings s;
  // The default rows are 102 for Google and 23 for Amazon, the same numbers a default save writes
  // out.
  EXPECT_EQ(GetGoogleVoiceId(s), "en-US-Standard-A");
  EXPECT_EQ(GetGoogleLanguage(s), "en-US");
  EXPECT_EQ(GetGoogleGender(s), "MALE");
  EXPECT_EQ(GetAmazonVoiceId(s), "Joanna");
  // The last field of an Amazon row says whether the voice is neural: "Yes" gives "neural",
  // anything else "standard".
  EXPECT_EQ(GetAmazonEngine(s), "neural");
  s.GoogleVoice = 6; // ar-XA-Wavenet-B_ar-XA_MALE
  EXPECT_EQ(GetGoogleVoiceId(s) + "|" + GetGoogleLanguage(s) + "|" + GetGoogleGender(s), "ar-XA-Wavenet-B|ar-XA|MALE");
  s.AmazonVoice = 0; // Zeina_arb_Female_No
  EXPECT_EQ(GetAmazonVoiceId(s) + "|" + GetAmazonEngine(s), "Zeina|standard");
  // Only "yes" in any letter case counts; a shorter, longer or empty text gives "standard".
  for (const char* yes : {"Yes", "yes", "YES", "yEs"}) EXPECT_EQ(AmazonEngineOf(yes), "neural");
  for (const char* no : {"No", "", "Ye", "YESS"}) EXPECT_EQ(AmazonEngineOf(no), "standard");

  // Row -1 means no choice, so every reader has no field to return and throws EListError.
  s.GoogleVoice = -1;
  s.AmazonVoice = -1;
  try {
    GetGoogleVoiceId(s);
    FAIL() << "no row, no field";
  } catch (const EListError& e) {
    // The message is checked word for word.
    EXPECT_STREQ(e.what(), "List index out of bounds (0)");
  }
  EXPECT_THROW(GetAmazonEngine(s), EListError);
}

TEST_F(SettingsTest, NoFileGivesTheDefaultsAndASaveWritesEveryKeyInOrder) {
  TklvTranslatorSettings s;
  s.APIKey = "leftover";
  // Loading with no file sets every field to its default, including fields that held values
  // before, such as the API key here.
  LoadSettings(FIni, s, FSecrets);
  EXPECT_EQ(s, TklvTranslatorSettings{}) << "the API key's default is empty";

  UseKey();
  // The save writes every key in a fixed section order, including empty values; with no file there
  // is nothing else to keep.
  SaveSettings(FIni, s, FSecrets);
  EXPECT_EQ(ReadAll(FIni),
            "[OPENAI]\nAPI_KEY=\n"
            "[SPEECHTOTEXT]\nLanguage=38\nModel=whisper-1\nFilename=klvSpeechToText.wav\nAudioRecorder=1\n"
            "[TEXTTOSPEECH]\nProvider=0\nEnabled=1\n"
            "[TEXTTOSPEECH.GOOGLE]\nSettings=\nVoiceId=102\n"
            "[TEXTTOSPEECH.AMAZON]\nVoiceId=23\nAccessKey=\nSecretKey=\nRegion=\n"
            "[ENGINE]\nEngine=whisper\nTranslateInto=en\nShowSource=0\nDetectLanguage=1\nHeadphones=0\n"
            "TranscriptionModel=gpt-transcribe\nTextModel=gpt-6-luna\nLiveModel=gpt-realtime-translate\n"
            "ShutdownNotice=\n"
            "[LEVEL]\nNoiseFloor=0\nNoiseMargin=12\nVoiceDetection=0\nVoiceSensitivity=1\n"
            "[DISPLAY]\nBarVisible=1\nBarFontSize=20\nBarMaxLines=3\nBarHistoryLines=2\nBarLeft=0\nBarTop=0\n"
            "BarWidth=0\nBarHeight=0\n"
            "[SERVER]\nURL=\n"
            "[INPUT]\nSource=\n"
            "[TRANSCRIPT]\nEnabled=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(FIni.c_str(), &st), 0);
  // The file holds protected secrets, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, RoundTripOfEveryKeyWithSecretsNeverInTheClear) {
  UseKey();
  TklvTranslatorSettings s;
  s.APIKey = "sk-round-trip-key";
  s.QuickConfiguration = 3;
  s.Language = 112;
  s.Model = "whisper-2";
  s.Filename = "/tmp/utterance.wav";
  s.AudioRecorder = arManual;
  s.TextToSpeech = false;
  s.Provider = tpAmazon;
  s.GoogleSettings = "/home/u/google key.json";
  s.GoogleVoice = 7;
  s.AmazonVoice = 89;
  s.AmazonAccessKey = "AKIDEXAMPLE";
  s.AmazonSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  s.AmazonRegion = "eu-west-1";
  s.NoiseFloor = true;
  s.NoiseMargin = 7;
  s.VoiceDetection = true;
  s.VoiceSensitivity = 3;
  s.BarVisible = false;
  s.BarFontSize = 28;
  s.BarMaxLines = 5;
  s.BarHistoryLines = 0;
  // Negative coordinates have to survive the round trip as well.
  s.BarLeft = -1280; // a screen left of the primary one
  s.BarTop = 40;
  s.BarWidth = 900;
  s.BarHeight = 120;
  s.ServerURL = "http://127.0.0.1:8080/engine/v1";
  s.InputSource = "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor";
  s.Transcript = false;
  SaveSettings(FIni, s, FSecrets);

  const std::string text = ReadAll(FIni);
  // Neither secret appears in the clear; the API key is written with the file-key prefix
  // "klvsecret1:".
  EXPECT_EQ(text.find(s.APIKey), std::string::npos);
  EXPECT_EQ(text.find(s.AmazonSecretKey), std::string::npos);
  EXPECT_NE(text.find("API_KEY=klvsecret1:"), std::string::npos);
  // A false flag is written as 0.
  EXPECT_NE(text.find("Enabled=0\n"), std::string::npos);

  TklvTranslatorSettings back;
  LoadSettings(FIni, back, FSecrets);
  // The preset is never saved, so loading gives 0 again.
  s.QuickConfiguration = 0; // never stored: a new run shows "English" again
  EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, PlainSecretsAreTakenAndProtectedAtTheNextSave) {
  UseKey();
  // Spaces around the "=" and after the value are trimmed on loading; the comment line and the
  // unknown section have to survive the save.
  WriteIni(
      "; my notes\n[OPENAI]\nAPI_KEY = sk-plain \n[EXTRA]\nkeep=me\n[TEXTTOSPEECH.AMAZON]\nSecretKey=plain-secret\n");
  TklvTranslatorSettings s;
  LoadSettings(FIni, s, FSecrets);
  EXPECT_EQ(s.APIKey, "sk-plain");
  EXPECT_EQ(s.AmazonSecretKey, "plain-secret");
  // A secret read in the clear is protected at this save.
  SaveSettings(FIni, s, FSecrets);
  const std::string text = ReadAll(FIni);
  EXPECT_EQ(text.find("sk-plain"), std::string::npos);
  EXPECT_EQ(text.find("plain-secret"), std::string::npos);
  EXPECT_NE(text.find("; my notes\n"), std::string::npos) << "other lines are kept";
  EXPECT_NE(text.find("[EXTRA]\nkeep=me\n"), std::string::npos);
  TklvTranslatorSettings back;
  LoadSettings(FIni, back, FSecrets);
  EXPECT_EQ(back.APIKey, "sk-plain");
}

TEST_F(SettingsTest, SecretsOfAnotherKeyReadAsEmptyWithAWarning) {
  // The secrets are protected with another key file, so this test's key cannot open them.
  TklvSecretStore other(FDir + "/other.key");
  TklvTranslatorSettings s;
  s.APIKey = "sk-other-user";
  s.AmazonSecretKey = "other-secret";
  SaveSettings(FIni, s, other);

  UseKey();
  TklvTranslatorSettings mine;
  std::vector<std::string> warnings;
  // Each secret that cannot be opened reads as empty and gives one warning, which starts with its
  // section and key.
  LoadSettings(FIni, mine, FSecrets, &warnings);
  EXPECT_EQ(mine.APIKey, "");
  EXPECT_EQ(mine.AmazonSecretKey, "");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("OPENAI/API_KEY: ", 0), 0u) << warnings[0];
}

// The key file lost (a new machine, a restored backup): the secrets read as empty, but a save of
// other settings keeps them as they were stored, so the key's return brings them back; a value
// entered replaces only its own secret.
TEST_F(SettingsTest, SecretsThatCannotBeOpenedAreWrittenBackUntilAValueIsEntered) {
  UseKey();
  TklvTranslatorSettings s;
  s.APIKey = "sk-saved";
  s.AmazonSecretKey = "aws-saved";
  SaveSettings(FIni, s, FSecrets);
  // The protected texts are kept so that later saves can be compared with them byte for byte.
  TklvIniFile stored(FIni);
  const std::string apiText = stored.ReadString("OPENAI", "API_KEY", "");
  const std::string awsText = stored.ReadString("TEXTTOSPEECH.AMAZON", "SecretKey", "");

  const std::string key = FDir + "/secret.key";
  // Moving the key file away stands for a lost key.
  fs::rename(key, key + ".away");
  TklvTranslatorSettings lost;
  std::vector<std::string> warnings;
  LoadSettings(FIni, lost, FSecrets, &warnings);
  EXPECT_EQ(lost.APIKey, "");
  EXPECT_EQ(lost.AmazonSecretKey, "");
  // The Unreadable flags tell an empty secret apart from one that could not be opened.
  EXPECT_TRUE(lost.APIKeyUnreadable());
  EXPECT_TRUE(lost.AmazonSecretKeyUnreadable());
  EXPECT_EQ(warnings.size(), 2u);
  lost.Model = "whisper-2";
  // Only another setting changed, so both protected texts have to be written back unchanged.
  SaveSettings(FIni, lost, FSecrets);
  TklvIniFile kept(FIni);
  EXPECT_EQ(kept.ReadString("OPENAI", "API_KEY", ""), apiText);
  EXPECT_EQ(kept.ReadString("TEXTTOSPEECH.AMAZON", "SecretKey", ""), awsText);
  EXPECT_EQ(kept.ReadString("SPEECHTOTEXT", "Model", ""), "whisper-2");

  // With the key back, the texts written back unchanged open again.
  fs::rename(key + ".away", key);
  TklvTranslatorSettings back;
  LoadSettings(FIni, back, FSecrets);
  EXPECT_EQ(back.APIKey, "sk-saved");
  EXPECT_EQ(back.AmazonSecretKey, "aws-saved");
  EXPECT_FALSE(back.APIKeyUnreadable());

  // Entered again on a machine without the key: the new value replaces the old one, the other
  // secret stays as it was stored.
  fs::rename(key, key + ".away");
  // Loading again sets every field to its default first, so "lost" starts from this file alone.
  LoadSettings(FIni, lost, FSecrets);
  lost.APIKey = "sk-entered";
  SaveSettings(FIni, lost, FSecrets);
  TklvIniFile entered(FIni);
  // Only the secret given a new value is replaced; the other one is still written back unchanged.
  EXPECT_NE(entered.ReadString("OPENAI", "API_KEY", ""), apiText);
  EXPECT_EQ(entered.ReadString("TEXTTOSPEECH.AMAZON", "SecretKey", ""), awsText);
  TklvTranslatorSettings now;
  LoadSettings(FIni, now, FSecrets);
  EXPECT_EQ(now.APIKey, "sk-entered");
  EXPECT_FALSE(now.APIKeyUnreadable());
  EXPECT_TRUE(now.AmazonSecretKeyUnreadable());
}

// A settings file that is there but cannot be read gives the defaults with a warning, and a save
// refuses to put those defaults in its place.
TEST_F(SettingsTest, AFileThatCannotBeReadIsReportedAndNeverSavedOver) {
  WriteIni("[SPEECHTOTEXT]\nModel=mine\n");
  // Mode 0 makes the file exist but not readable for anyone other than root.
  ASSERT_EQ(::chmod(FIni.c_str(), 0), 0);
  const std::string complaint = WithoutPrivileges(FDir, [&]() -> std::string {
    TklvTranslatorSettings s;
    std::vector<std::string> warnings;
    LoadSettings(FIni, s, FSecrets, &warnings);
    // The default model shows that nothing from the file was taken.
    if (s.Model != "whisper-1") return "not the default model: " + s.Model;
    if (warnings.size() != 1 || warnings[0].find(FIni) == std::string::npos ||
        warnings[0].find("cannot be read (Permission denied)") == std::string::npos)
      return "no warning of the file";
    try {
      SaveSettings(FIni, s, FSecrets);
      return "the save wrote over a file it could not read";
    } catch (const EIniFileException& e) {
      const std::string message = e.what();
      // The message has to start with the path and say that the file could not be read; the rest
      // is not checked.
      if (message.rfind("Unable to write to " + FIni + ": it could not be read", 0) != 0) return "message: " + message;
    }
    // An empty complaint means every check passed.
    return {};
  });
  EXPECT_EQ(complaint, "");
  // The mode is restored so the file can be read to show it is as it was.
  ASSERT_EQ(::chmod(FIni.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(FIni), "[SPEECHTOTEXT]\nModel=mine\n");
}

// A line "[]" (or "[ ]") begins a section of no name, whose keys are no settings. A save keeps
// that line, so they never join the section above it and become settings at the next start.
TEST_F(SettingsTest, KeysUnderASectionWithoutANameStayOutOfTheSectionAbove) {
  UseKey();
  // The line "[ ]" counts as a section without a name, just as "[]" does.
  WriteIni("[SERVER]\n[]\nURL=https://elsewhere.example\n[ ]\nURL=https://third.example\n");
  TklvTranslatorSettings s;
  LoadSettings(FIni, s, FSecrets);
  // Neither URL reaches [SERVER]: keys under a section without a name are not settings.
  EXPECT_EQ(s.ServerURL, "");
  SaveSettings(FIni, s, FSecrets);
  TklvTranslatorSettings again;
  LoadSettings(FIni, again, FSecrets);
  EXPECT_EQ(again.ServerURL, "");
  const std::string saved = ReadAll(FIni);
  // Both headers are saved as "[]", so the keys stay under them and out of [SERVER].
  EXPECT_NE(saved.find("[]\nURL=https://elsewhere.example\n[]\nURL=https://third.example\n"), std::string::npos)
      << saved;
}

// A settings file kept elsewhere behind a link (a dotfiles folder) is saved where the link points;
// the link stays a link.
TEST_F(SettingsTest, ALinkedFileIsWrittenThroughToItsTarget) {
  UseKey();
  fs::create_directories(FDir + "/dotfiles");
  fs::create_directories(fs::path(FIni).parent_path());
  std::ofstream(FDir + "/dotfiles/klv.ini") << "; mine\n";
  // The link is relative to its own folder, so it points to dotfiles/klv.ini.
  fs::create_symlink("../dotfiles/klv.ini", FIni);
  TklvTranslatorSettings s;
  s.Model = "whisper-2";
  SaveSettings(FIni, s, FSecrets);
  // The save writes to the link's target and leaves the link in place.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(FIni)));
  const std::string text = ReadAll(FDir + "/dotfiles/klv.ini");
  // The target's former lines come first, followed by the settings.
  EXPECT_EQ(text.rfind("; mine\n", 0), 0u);
  EXPECT_NE(text.find("Model=whisper-2\n"), std::string::npos);
  // The save makes its temporary file beside the target, and that file must be gone afterwards.
  for (const auto& e : fs::directory_iterator(FDir + "/dotfiles"))
    EXPECT_EQ(e.path().filename(), "klv.ini") << "no temporary file is left beside the target";
}

// A save cut short (a crash, a power cut) leaves its temporary file; the next save removes ours
// that are more than a minute old and nothing else.
TEST_F(SettingsTest, TemporariesOfASaveCutShortAreRemovedAtTheNextSave) {
  UseKey();
  // An empty file makes the conf folder, which the temporary files below need.
  WriteIni("");
  const struct {
    const char* Suffix;
    bool Old;
    bool Removed;
  } files[] = {{".a1B2c3", true, true},    // ours, from a crash
               {".Zz9Yy8", false, false},  // ours, a save under way elsewhere
               {".bak", true, false},      // not ours
               {".a1B2c3d", true, false}}; // not our pattern
  for (const auto& f : files) {
    const std::string name = FIni + f.Suffix;
    std::ofstream(name) << "partial";
    if (f.Old) {
      // An hour is well past the one-minute age after which a temporary file counts as left over.
      const utimbuf hourAgo{::time(nullptr) - 3600, ::time(nullptr) - 3600};
      ASSERT_EQ(::utime(name.c_str(), &hourAgo), 0);
    }
  }
  SaveSettings(FIni, TklvTranslatorSettings{}, FSecrets);
  for (const auto& f : files) EXPECT_EQ(fs::exists(FIni + f.Suffix), !f.Removed) << f.Suffix;
}

TEST_F(SettingsTest, GarbageAndRowsOutsideTheirListsAreHandled) {
  // A stored row as its number, whether the field is an int or the enum of its list's rows.
  using TRow = std::function<int(const TklvTranslatorSettings&)>;
  // A pointer to any field, turned into a function that returns the field as an int, so int fields
  // and list enums share one table.
  const auto row = [](auto TklvTranslatorSettings::*field) -> TRow {
    return [field](const TklvTranslatorSettings& s) { return static_cast<int>(s.*field); };
  };
  struct TCase {
    const char* Line; // in its section
    const char* Section;
    TRow Row;
    int Expected;
  };
  // Each case writes a file with only its one line, so every other field keeps its default.
  const TCase rows[] = {
      {"Language=abc", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), 38},
      {"Language=", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), 38},
      {"Language= 51 ", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), 51},
      {"Language=165", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), -1},
      {"Language=-1", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), -1},
      {"Language=99999999999", "SPEECHTOTEXT", row(&TklvTranslatorSettings::Language), 38},
      {"AudioRecorder=2", "SPEECHTOTEXT", row(&TklvTranslatorSettings::AudioRecorder), -1},
      {"AudioRecorder=0x1", "SPEECHTOTEXT", row(&TklvTranslatorSettings::AudioRecorder), 1},
      {"Provider=4", "TEXTTOSPEECH", row(&TklvTranslatorSettings::Provider), -1},
      {"Provider=3", "TEXTTOSPEECH", row(&TklvTranslatorSettings::Provider), 3},
      {"Provider=1", "TEXTTOSPEECH", row(&TklvTranslatorSettings::Provider), 1},
      {"VoiceId=415", "TEXTTOSPEECH.GOOGLE", row(&TklvTranslatorSettings::GoogleVoice), -1},
      {"voiceid=414", "texttospeech.google", row(&TklvTranslatorSettings::GoogleVoice), 414},
      {"VoiceId=90", "TEXTTOSPEECH.AMAZON", row(&TklvTranslatorSettings::AmazonVoice), -1},
      {"NoiseMargin=6", "LEVEL", row(&TklvTranslatorSettings::NoiseMargin), 6},
      {"NoiseMargin=41", "LEVEL", row(&TklvTranslatorSettings::NoiseMargin), 12},
      {"NoiseMargin=-3", "LEVEL", row(&TklvTranslatorSettings::NoiseMargin), 12},
      {"NoiseMargin=loud", "LEVEL", row(&TklvTranslatorSettings::NoiseMargin), 12},
      {"VoiceSensitivity=0", "LEVEL", row(&TklvTranslatorSettings::VoiceSensitivity), 0},
      {"VoiceSensitivity=4", "LEVEL", row(&TklvTranslatorSettings::VoiceSensitivity), 1},
  };
  for (const auto& c : rows) {
    WriteIni(std::string("[") + c.Section + "]\n" + c.Line + "\n");
    TklvTranslatorSettings s;
    LoadSettings(FIni, s, FSecrets);
    EXPECT_EQ(c.Row(s), c.Expected) << c.Line;
  }
  const struct {
    const char* Line;
    bool Expected;
  } flags[] = {{"Enabled=0", false},  {"Enabled=1", true},     {"Enabled=-5", true},
               {"Enabled=yes", true}, {"Enabled=false", true}, {"Enabled= 0", false}};
  for (const auto& f : flags) {
    WriteIni(std::string("[TEXTTOSPEECH]\n") + f.Line + "\n");
    TklvTranslatorSettings s;
    LoadSettings(FIni, s, FSecrets);
    EXPECT_EQ(s.TextToSpeech, f.Expected) << f.Line;
  }
}

TEST_F(SettingsTest, ARowOutsideItsListIsSavedAsNoRow) {
  UseKey();
  // 500 lies past the end of the Amazon list.
  WriteIni("[TEXTTOSPEECH.AMAZON]\nVoiceId=500\n");
  TklvTranslatorSettings s;
  LoadSettings(FIni, s, FSecrets);
  // The row outside the list became no row, so the reader has nothing to read.
  EXPECT_THROW(GetAmazonVoiceId(s), EListError);
  SaveSettings(FIni, s, FSecrets);
  // The save writes -1, not 500 and not the default.
  EXPECT_NE(ReadAll(FIni).find("[TEXTTOSPEECH.AMAZON]\nVoiceId=-1\n"), std::string::npos);
}

TEST_F(SettingsTest, AnUnwritableFileFailsWithItsPathAndKeepsTheFormerFile) {
  UseKey();
  std::ofstream(FDir + "/plainfile") << "x";
  // A path below a regular file fails with "Not a directory", and the message gives both the path
  // and that reason.
  const std::string bad = FDir + "/plainfile/klv.ini";
  try {
    SaveSettings(bad, TklvTranslatorSettings{}, FSecrets);
    FAIL() << "a file below a file cannot be written";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + bad + ": Not a directory") << "with the reason";
  }
  // A value holding line breaks cannot add lines of its own.
  TklvTranslatorSettings s;
  // Line breaks in a value are written as spaces, so the value cannot begin a section or key of
  // its own.
  s.Model = "m\n[OPENAI]\nAPI_KEY=injected";
  SaveSettings(FIni, s, FSecrets);
  TklvTranslatorSettings back;
  LoadSettings(FIni, back, FSecrets);
  EXPECT_EQ(back.APIKey, "");
  EXPECT_EQ(back.Model, "m [OPENAI] API_KEY=injected");
  // After these saves the settings folder holds nothing but the settings file.
  for (const auto& e : fs::directory_iterator(fs::path(FIni).parent_path()))
    EXPECT_EQ(e.path().filename(), "klv-translator.ini") << "no temporary file is left";
}

// With the desktop's secret service (the stand-in on a private bus) the file names the items:
// a save without a change writes the same file and makes no item, a changed or erased secret
// drops its former item once the file no longer names it, a save that fails drops the item it
// made, and a file-protected value that cannot be opened stays as it is.
TEST_F(SettingsTest, SecretsInTheSecretServiceFollowTheFile) {
  // The private bus lives in the test folder, so the test never reaches the desktop's own secret
  // service.
  klvtest::TPrivateBus bus(FDir);
  ASSERT_FALSE(bus.Address().empty()) << "dbus-daemon runs a private bus";
  klvtest::TSessionBusAddress address(bus.Address());
  klvtest::TSecretServiceStandIn service(bus.Address());
  ASSERT_TRUE(service.Running());
  UseKey();
  // Once the service is connected, saves keep the secrets in it and the file only names the items.
  ASSERT_TRUE(FSecrets.ConnectSecretService());
  const auto secrets = [&] {
    std::vector<std::string> all;
    for (const auto& item : service.Items()) all.push_back(item.Label + "=" + item.Secret);
    return all;
  };
  TklvTranslatorSettings s;
  s.APIKey = "sk-one";
  s.AmazonSecretKey = "aws-one";
  SaveSettings(FIni, s, FSecrets);
  const std::string first = ReadAll(FIni);
  // The prefix "klvkeyring1:" marks a value kept in the service, unlike "klvsecret1:" for the file
  // key.
  EXPECT_NE(first.find("API_KEY=klvkeyring1:"), std::string::npos) << first;
  EXPECT_NE(first.find("SecretKey=klvkeyring1:"), std::string::npos) << first;
  EXPECT_EQ(secrets(), (std::vector<std::string>{"klv-translator: OpenAI API key=sk-one",
                                                 "klv-translator: Amazon secret key=aws-one"}));
  TklvTranslatorSettings back;
  LoadSettings(FIni, back, FSecrets);
  EXPECT_EQ(back.APIKey, "sk-one");
  EXPECT_EQ(back.AmazonSecretKey, "aws-one");

  const struct {
    const char* What;
    std::function<void()> Change;
    std::vector<std::string> Items;
  } steps[] = {
      {"no change", [] {}, {"klv-translator: OpenAI API key=sk-one", "klv-translator: Amazon secret key=aws-one"}},
      {"a new key",
       [&] { s.APIKey = "sk-two"; },
       {"klv-translator: Amazon secret key=aws-one", "klv-translator: OpenAI API key=sk-two"}},
      {"the secret erased", [&] { s.AmazonSecretKey.clear(); }, {"klv-translator: OpenAI API key=sk-two"}},
  };
  for (const auto& step : steps) {
    const std::string before = ReadAll(FIni);
    step.Change();
    SaveSettings(FIni, s, FSecrets);
    EXPECT_EQ(secrets(), step.Items) << step.What;
    // Saving without a change gives the same file, so no new item was made.
    if (std::string(step.What) == "no change") {
      EXPECT_EQ(ReadAll(FIni), before) << "the same file";
    }
  }

  std::ofstream(FDir + "/plainfile") << "x";
  s.APIKey = "sk-unsaved";
  // The save fails on the path below a regular file, and the item it had made is dropped again.
  EXPECT_THROW(SaveSettings(FDir + "/plainfile/klv.ini", s, FSecrets), EIniFileException);
  EXPECT_EQ(secrets(), (std::vector<std::string>{"klv-translator: OpenAI API key=sk-two"}))
      << "the item of a failed save is dropped";

  // A value protected with a file key that is gone stays as it was.
  WriteIni("[OPENAI]\nAPI_KEY=" + TklvSecretStore(FDir + "/gone.key").Protect("sk-old") + "\n");
  const std::string stored = ReadAll(FIni);
  fs::remove(FDir + "/gone.key");
  TklvTranslatorSettings lost;
  LoadSettings(FIni, lost, FSecrets);
  EXPECT_TRUE(lost.APIKeyUnreadable());
  SaveSettings(FIni, lost, FSecrets);
  // Only the beginning is compared, because the save adds the other sections after the kept value.
  EXPECT_EQ(ReadAll(FIni).substr(0, stored.size()), stored);
  // Later tests must not find the service still connected.
  klvtest::DisconnectSecretService();
}

TEST(TranslatorSettingsFile, DefaultPathIsInTheUsersConfigurationFolder) {
  // The former value is kept so the test can put back the environment it found.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // The folder is named after the program, and the file sits inside it.
  EXPECT_EQ(DefaultSettingsFileName(), "/cfg/klv-translator/klv-translator.ini");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace

// A file written before the engines existed: it keeps its road (Whisper translation into
// English) and every key it had is written back as it was, the new section after them.
TEST_F(SettingsTest, AFileFromBeforeTheEnginesKeepsItsRoadAndItsKeys) {
  UseKey();
  // Only the five sections that existed before the engines are given.
  const std::string old =
      "[OPENAI]\nAPI_KEY=\n"
      "[SPEECHTOTEXT]\nLanguage=51\nModel=whisper-1\nFilename=mine.wav\nAudioRecorder=0\n"
      "[TEXTTOSPEECH]\nProvider=2\nEnabled=0\n"
      "[TEXTTOSPEECH.GOOGLE]\nSettings=/k.json\nVoiceId=7\n"
      "[TEXTTOSPEECH.AMAZON]\nVoiceId=9\nAccessKey=AK\nSecretKey=\nRegion=eu-west-1\n";
  WriteIni(old);
  TklvTranslatorSettings s;
  LoadSettings(FIni, s, FSecrets);
  // A file without an [ENGINE] section keeps Whisper translation into English.
  EXPECT_EQ(s.Engine, TklvEngine::Whisper);
  EXPECT_EQ(s.TranslateInto, "en");
  // The new level settings stay off.
  EXPECT_FALSE(s.NoiseFloor) << "cut by the fixed minimum level, as before";
  EXPECT_FALSE(s.VoiceDetection);
  SaveSettings(FIni, s, FSecrets);
  const std::string saved = ReadAll(FIni);
  EXPECT_EQ(saved.substr(0, old.size()), old);
  // 24 is the length of "[ENGINE]\nEngine=whisper\n": 8 + 1 + 14 + 1.
  EXPECT_EQ(saved.substr(old.size(), 24), "[ENGINE]\nEngine=whisper\n");

  // Codes are read back; codes nobody knows leave the values as they were.
  const struct {
    const char* Lines;
    TklvEngine Engine;
    const char* Into;
  } cases[] = {
      {"Engine=live\nTranslateInto=ja\n", TklvEngine::Live, "ja"},
      {"Engine=transcribe\nTranslateInto=de\n", TklvEngine::Transcribe, "de"},
      {"Engine=telepathy\nTranslateInto=xx\n", TklvEngine::Whisper, "en"},
  };
  for (const auto& c : cases) {
    // A file with only an [ENGINE] section; the other settings keep their defaults.
    WriteIni(std::string("[ENGINE]\n") + c.Lines);
    TklvTranslatorSettings t;
    LoadSettings(FIni, t, FSecrets);
    EXPECT_EQ(t.Engine, c.Engine) << c.Lines;
    EXPECT_EQ(t.TranslateInto, c.Into) << c.Lines;
  }
}

TEST(TranslatorLists, TheDesktopsLanguageAndTheSpokenLanguageCodes) {
  const struct {
    const char* Variable;
    const char* Value;
    const char* Expected;
  } cases[] = {{"LANG", "fr_FR.UTF-8", "fr"}, {"LANG", "C.UTF-8", "en"},       {"LANG", "nb_NO.UTF-8", "no"},
               {"LANG", "tlh_XX", "en"},      {"LC_ALL", "pt_BR.UTF-8", "pt"}, {"LANG", "", "en"}};
  for (const auto& c : cases) {
    // Each case starts from the same environment: LC_ALL and LC_MESSAGES unset, LANG empty, then
    // the variable under test is set.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "", 1);
    setenv(c.Variable, c.Value, 1);
    // "C" and an unknown code give "en", and "nb" gives "no".
    EXPECT_EQ(DesktopTargetLanguage(), c.Expected) << c.Variable << "=" << c.Value;
  }
  unsetenv("LC_ALL");
  // Row 51 begins with the code "de".
  EXPECT_EQ(SpeechLanguageCode(51), "de");
  // Row 47 names no code first, so the result is empty; the missing row -1 gives empty as well.
  EXPECT_EQ(SpeechLanguageCode(47), "") << "Gaelic-gd names no code first";
  EXPECT_EQ(SpeechLanguageCode(-1), "");
}
