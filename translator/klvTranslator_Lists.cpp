/*
 * Holds the fixed choice lists of the translator's configuration page and small lookups over them.
 * Each list is a function-local static vector, built on its first call and returned by reference,
 * so every caller shares one copy that lives until the program ends, and references or pointers
 * into it stay valid. The language, voice, mode and provider lists are plain strings known by
 * their row index. The engine and target-language lists are structs looked up by code.
 * DesktopTargetLanguage picks a target language from the locale environment, SpeechLanguageCode
 * turns a speech-language row back into its code, and the quick-configuration presets name rows of
 * that same speech-language list by index.
 */
#include "translator/klvTranslator_Lists.h"

#include <cctype>
#include <cstdlib>

#include "base/klvStrUtils.h"

namespace klv {

// Speech-input languages as "code-Name", sorted by name; callers know a language by its row, so a
// row inserted or removed shifts every later row, including the ones QuickConfigurations names.
// Two rows break the form: "Gaelic-gd" puts the name first and "Motu-Hiri" carries no code, and
// SpeechLanguageCode gives an empty code for both. Names can hold non-ASCII letters
// ("vo-Volapük"), stored as the source file's bytes.
const std::vector<std::string>& SpeechToTextLanguages() {
  // Built once, on the first call; C++11 makes that first initialization thread-safe, and every
  // later call returns the same vector.
  static const std::vector<std::string> rows = {
      "ab-Abkhazian",  "aa-Afar",        "af-Afrikaans",   "ak-Akan",       "sq-Albanian",     "am-Amharic",
      "ar-Arabic",     "an-Aragonese",   "hy-Armenian",    "as-Assamese",   "av-Avaric",       "ae-Avestan",
      "ay-Aymara",     "az-Azerbaijani", "bm-Bambara",     "ba-Bashkir",    "eu-Basque",       "be-Belarusian",
      "bn-Bengali",    "bi-Bislama",     "bs-Bosnian",     "br-Breton",     "bg-Bulgarian",    "my-Burmese",
      "ca-Catalan",    "ch-Chamorro",    "ce-Chechen",     "ny-Chewa",      "zh-Chinese",      "cv-Chuvash",
      "kw-Cornish",    "co-Corsican",    "cr-Cree",        "hr-Croatian",   "cs-Czech",        "da-Danish",
      "nl-Dutch",      "dz-Dzongkha",    "en-English",     "eo-Esperanto",  "et-Estonian",     "ee-Ewe",
      "fo-Faroese",    "fj-Fijian",      "fi-Finnish",     "fr-French",     "ff-Fulah",        "Gaelic-gd",
      "gl-Galician",   "lg-Ganda",       "ka-Georgian",    "de-German",     "el-Greek",        "kl-Kalaallisut",
      "gn-Guarani",    "gu-Gujarati",    "ht-Haitian",     "ha-Hausa",      "he-Hebrew",       "hz-Herero",
      "hi-Hindi",      "Motu-Hiri",      "hu-Hungarian",   "is-Icelandic",  "io-Ido",          "ig-Igbo",
      "id-Indonesian", "iu-Inuktitut",   "ik-Inupiaq",     "ga-Irish",      "it-Italian",      "ja-Japanese",
      "jv-Javanese",   "kn-Kannada",     "kr-Kanuri",      "ks-Kashmiri",   "kk-Kazakh",       "rw-Kinyarwanda",
      "ky-Kirghiz",    "kv-Komi",        "kg-Kongo",       "ko-Korean",     "ku-Kurdish",      "lo-Lao",
      "la-Latin",      "lv-Latvian",     "ln-Lingala",     "lt-Lithuanian", "lu-Luba-Katanga", "lb-Luxembourgish",
      "mk-Macedonian", "mg-Malagasy",    "ms-Malay",       "ml-Malayalam",  "mt-Maltese",      "gv-Manx",
      "mi-Maori",      "mr-Marathi",     "mh-Marshallese", "mn-Mongolian",  "na-Nauru",        "ng-Ndonga",
      "ne-Nepali",     "no-Norwegian",   "ii-Sichuan Yi",  "oc-Occitan",    "oj-Ojibwa",       "or-Oriya",
      "om-Oromo",      "os-Ossetian",    "pi-Pali",        "fa-Persian",    "pl-Polish",       "pt-Portuguese",
      "pa-Punjabi",    "qu-Quechua",     "ro-Romanian",    "rm-Romansh",    "rn-Rundi",        "ru-Russian",
      "sm-Samoan",     "sg-Sango",       "sa-Sanskrit",    "sc-Sardinian",  "sr-Serbian",      "sn-Shona",
      "sd-Sindhi",     "si-Sinhala",     "sk-Slovak",      "sl-Slovenian",  "so-Somali",       "st-Southern Soto",
      "es-Spanish",    "su-Sundanese",   "sw-Swahili",     "ss-Swati",      "sv-Swedish",      "tl-Tagalog",
      "ty-Tahitian",   "tg-Tajik",       "ta-Tamil",       "tt-Tatar",      "te-Telugu",       "th-Thai",
      "bo-Tibetan",    "ti-Tigrinya",    "ts-Tsonga",      "tn-Tswana",     "tr-Turkish",      "tk-Turkmen",
      "tw-Twi",        "uk-Ukrainian",   "ur-Urdu",        "uz-Uzbek",      "ve-Venda",        "vi-Vietnamese",
      "vo-Volapük",    "wa-Walloon",     "cy-Welsh",       "wo-Wolof",      "xh-Xhosa",        "yi-Yiddish",
      "yo-Yoruba",     "za-Zhuang",      "zu-Zulu",
  };
  return rows;
}

// Google voices as "voice_language_GENDER" joined by underscores; the voice part carries dashes
// but no underscore, so splitting on "_" gives three fields, e.g. "en-GB-Neural2-A_en-GB_FEMALE"
// gives "en-GB-Neural2-A", "en-GB" and "FEMALE". The language field repeats the prefix of the
// voice, and the gender is upper case, unlike the Amazon list.
const std::vector<std::string>& GoogleVoices() {
  static const std::vector<std::string> rows = {
      "af-ZA-Standard-A_af-ZA_FEMALE",   "ar-XA-Standard-A_ar-XA_FEMALE",   "ar-XA-Standard-B_ar-XA_MALE",
      "ar-XA-Standard-C_ar-XA_MALE",     "ar-XA-Standard-D_ar-XA_FEMALE",   "ar-XA-Wavenet-A_ar-XA_FEMALE",
      "ar-XA-Wavenet-B_ar-XA_MALE",      "ar-XA-Wavenet-C_ar-XA_MALE",      "ar-XA-Wavenet-D_ar-XA_FEMALE",
      "eu-ES-Standard-A_eu-ES_FEMALE",   "bn-IN-Standard-A_bn-IN_FEMALE",   "bn-IN-Standard-B_bn-IN_MALE",
      "bn-IN-Wavenet-A_bn-IN_FEMALE",    "bn-IN-Wavenet-B_bn-IN_MALE",      "bg-BG-Standard-A_bg-BG_FEMALE",
      "ca-ES-Standard-A_ca-ES_FEMALE",   "yue-HK-Standard-A_yue-HK_FEMALE", "yue-HK-Standard-B_yue-HK_MALE",
      "yue-HK-Standard-C_yue-HK_FEMALE", "yue-HK-Standard-D_yue-HK_MALE",   "cs-CZ-Standard-A_cs-CZ_FEMALE",
      "cs-CZ-Wavenet-A_cs-CZ_FEMALE",    "da-DK-Standard-A_da-DK_FEMALE",   "da-DK-Standard-C_da-DK_MALE",
      "da-DK-Standard-D_da-DK_FEMALE",   "da-DK-Standard-E_da-DK_FEMALE",   "da-DK-Wavenet-A_da-DK_FEMALE",
      "da-DK-Wavenet-C_da-DK_MALE",      "da-DK-Wavenet-D_da-DK_FEMALE",    "da-DK-Wavenet-E_da-DK_FEMALE",
      "nl-BE-Standard-A_nl-BE_FEMALE",   "nl-BE-Standard-B_nl-BE_MALE",     "nl-BE-Wavenet-A_nl-BE_FEMALE",
      "nl-BE-Wavenet-B_nl-BE_MALE",      "nl-NL-Standard-A_nl-NL_FEMALE",   "nl-NL-Standard-B_nl-NL_MALE",
      "nl-NL-Standard-C_nl-NL_MALE",     "nl-NL-Standard-D_nl-NL_FEMALE",   "nl-NL-Standard-E_nl-NL_FEMALE",
      "nl-NL-Wavenet-A_nl-NL_FEMALE",    "nl-NL-Wavenet-B_nl-NL_MALE",      "nl-NL-Wavenet-C_nl-NL_MALE",
      "nl-NL-Wavenet-D_nl-NL_FEMALE",    "nl-NL-Wavenet-E_nl-NL_FEMALE",    "en-AU-Neural2-A_en-AU_FEMALE",
      "en-AU-Neural2-B_en-AU_MALE",      "en-AU-Neural2-C_en-AU_FEMALE",    "en-AU-Neural2-D_en-AU_MALE",
      "en-AU-News-E_en-AU_FEMALE",       "en-AU-News-F_en-AU_FEMALE",       "en-AU-News-G_en-AU_MALE",
      "en-AU-Standard-A_en-AU_FEMALE",   "en-AU-Standard-B_en-AU_MALE",     "en-AU-Standard-C_en-AU_FEMALE",
      "en-AU-Standard-D_en-AU_MALE",     "en-AU-Wavenet-A_en-AU_FEMALE",    "en-AU-Wavenet-B_en-AU_MALE",
      "en-AU-Wavenet-C_en-AU_FEMALE",    "en-AU-Wavenet-D_en-AU_MALE",      "en-IN-Standard-A_en-IN_FEMALE",
      "en-IN-Standard-B_en-IN_MALE",     "en-IN-Standard-C_en-IN_MALE",     "en-IN-Standard-D_en-IN_FEMALE",
      "en-IN-Wavenet-A_en-IN_FEMALE",    "en-IN-Wavenet-B_en-IN_MALE",      "en-IN-Wavenet-C_en-IN_MALE",
      "en-IN-Wavenet-D_en-IN_FEMALE",    "en-GB-Neural2-A_en-GB_FEMALE",    "en-GB-Neural2-B_en-GB_MALE",
      "en-GB-Neural2-C_en-GB_FEMALE",    "en-GB-Neural2-D_en-GB_MALE",      "en-GB-Neural2-F_en-GB_FEMALE",
      "en-GB-News-G_en-GB_FEMALE",       "en-GB-News-H_en-GB_FEMALE",       "en-GB-News-I_en-GB_FEMALE",
      "en-GB-News-J_en-GB_MALE",         "en-GB-News-K_en-GB_MALE",         "en-GB-News-L_en-GB_MALE",
      "en-GB-News-M_en-GB_MALE",         "en-GB-Standard-A_en-GB_FEMALE",   "en-GB-Standard-B_en-GB_MALE",
      "en-GB-Standard-C_en-GB_FEMALE",   "en-GB-Standard-D_en-GB_MALE",     "en-GB-Standard-F_en-GB_FEMALE",
      "en-GB-Wavenet-A_en-GB_FEMALE",    "en-GB-Wavenet-B_en-GB_MALE",      "en-GB-Wavenet-C_en-GB_FEMALE",
      "en-GB-Wavenet-D_en-GB_MALE",      "en-GB-Wavenet-F_en-GB_FEMALE",    "en-US-Neural2-A_en-US_MALE",
      "en-US-Neural2-C_en-US_FEMALE",    "en-US-Neural2-D_en-US_MALE",      "en-US-Neural2-E_en-US_FEMALE",
      "en-US-Neural2-F_en-US_FEMALE",    "en-US-Neural2-G_en-US_FEMALE",    "en-US-Neural2-H_en-US_FEMALE",
      "en-US-Neural2-I_en-US_MALE",      "en-US-Neural2-J_en-US_MALE",      "en-US-News-K_en-US_FEMALE",
      "en-US-News-L_en-US_FEMALE",       "en-US-News-M_en-US_MALE",         "en-US-News-N_en-US_MALE",
      "en-US-Standard-A_en-US_MALE",     "en-US-Standard-B_en-US_MALE",     "en-US-Standard-C_en-US_FEMALE",
      "en-US-Standard-D_en-US_MALE",     "en-US-Standard-E_en-US_FEMALE",   "en-US-Standard-F_en-US_FEMALE",
      "en-US-Standard-G_en-US_FEMALE",   "en-US-Standard-H_en-US_FEMALE",   "en-US-Standard-I_en-US_MALE",
      "en-US-Standard-J_en-US_MALE",     "en-US-Studio-M_en-US_MALE",       "en-US-Studio-O_en-US_FEMALE",
      "en-US-Wavenet-A_en-US_MALE",      "en-US-Wavenet-B_en-US_MALE",      "en-US-Wavenet-C_en-US_FEMALE",
      "en-US-Wavenet-D_en-US_MALE",      "en-US-Wavenet-E_en-US_FEMALE",    "en-US-Wavenet-F_en-US_FEMALE",
      "en-US-Wavenet-G_en-US_FEMALE",    "en-US-Wavenet-H_en-US_FEMALE",    "en-US-Wavenet-I_en-US_MALE",
      "en-US-Wavenet-J_en-US_MALE",      "fil-PH-Standard-A_fil-PH_FEMALE", "fil-PH-Standard-B_fil-PH_FEMALE",
      "fil-PH-Standard-C_fil-PH_MALE",   "fil-PH-Standard-D_fil-PH_MALE",   "fil-PH-Wavenet-A_fil-PH_FEMALE",
      "fil-PH-Wavenet-B_fil-PH_FEMALE",  "fil-PH-Wavenet-C_fil-PH_MALE",    "fil-PH-Wavenet-D_fil-PH_MALE",
      "fi-FI-Standard-A_fi-FI_FEMALE",   "fi-FI-Wavenet-A_fi-FI_FEMALE",    "fr-CA-Neural2-A_fr-CA_FEMALE",
      "fr-CA-Neural2-B_fr-CA_MALE",      "fr-CA-Neural2-C_fr-CA_FEMALE",    "fr-CA-Neural2-D_fr-CA_MALE",
      "fr-CA-Standard-A_fr-CA_FEMALE",   "fr-CA-Standard-B_fr-CA_MALE",     "fr-CA-Standard-C_fr-CA_FEMALE",
      "fr-CA-Standard-D_fr-CA_MALE",     "fr-CA-Wavenet-A_fr-CA_FEMALE",    "fr-CA-Wavenet-B_fr-CA_MALE",
      "fr-CA-Wavenet-C_fr-CA_FEMALE",    "fr-CA-Wavenet-D_fr-CA_MALE",      "fr-FR-Neural2-A_fr-FR_FEMALE",
      "fr-FR-Neural2-B_fr-FR_MALE",      "fr-FR-Neural2-C_fr-FR_FEMALE",    "fr-FR-Neural2-D_fr-FR_MALE",
      "fr-FR-Neural2-E_fr-FR_FEMALE",    "fr-FR-Standard-A_fr-FR_FEMALE",   "fr-FR-Standard-B_fr-FR_MALE",
      "fr-FR-Standard-C_fr-FR_FEMALE",   "fr-FR-Standard-D_fr-FR_MALE",     "fr-FR-Standard-E_fr-FR_FEMALE",
      "fr-FR-Wavenet-A_fr-FR_FEMALE",    "fr-FR-Wavenet-B_fr-FR_MALE",      "fr-FR-Wavenet-C_fr-FR_FEMALE",
      "fr-FR-Wavenet-D_fr-FR_MALE",      "fr-FR-Wavenet-E_fr-FR_FEMALE",    "gl-ES-Standard-A_gl-ES_FEMALE",
      "de-DE-Neural2-B_de-DE_MALE",      "de-DE-Neural2-C_de-DE_FEMALE",    "de-DE-Neural2-D_de-DE_MALE",
      "de-DE-Neural2-F_de-DE_FEMALE",    "de-DE-Standard-A_de-DE_FEMALE",   "de-DE-Standard-B_de-DE_MALE",
      "de-DE-Standard-C_de-DE_FEMALE",   "de-DE-Standard-D_de-DE_MALE",     "de-DE-Standard-E_de-DE_MALE",
      "de-DE-Standard-F_de-DE_FEMALE",   "de-DE-Wavenet-A_de-DE_FEMALE",    "de-DE-Wavenet-B_de-DE_MALE",
      "de-DE-Wavenet-C_de-DE_FEMALE",    "de-DE-Wavenet-D_de-DE_MALE",      "de-DE-Wavenet-E_de-DE_MALE",
      "de-DE-Wavenet-F_de-DE_FEMALE",    "el-GR-Standard-A_el-GR_FEMALE",   "el-GR-Wavenet-A_el-GR_FEMALE",
      "gu-IN-Standard-A_gu-IN_FEMALE",   "gu-IN-Standard-B_gu-IN_MALE",     "gu-IN-Wavenet-A_gu-IN_FEMALE",
      "gu-IN-Wavenet-B_gu-IN_MALE",      "he-IL-Standard-A_he-IL_FEMALE",   "he-IL-Standard-B_he-IL_MALE",
      "he-IL-Standard-C_he-IL_FEMALE",   "he-IL-Standard-D_he-IL_MALE",     "he-IL-Wavenet-A_he-IL_FEMALE",
      "he-IL-Wavenet-B_he-IL_MALE",      "he-IL-Wavenet-C_he-IL_FEMALE",    "he-IL-Wavenet-D_he-IL_MALE",
      "hi-IN-Neural2-A_hi-IN_FEMALE",    "hi-IN-Neural2-B_hi-IN_MALE",      "hi-IN-Neural2-C_hi-IN_MALE",
      "hi-IN-Neural2-D_hi-IN_FEMALE",    "hi-IN-Standard-A_hi-IN_FEMALE",   "hi-IN-Standard-B_hi-IN_MALE",
      "hi-IN-Standard-C_hi-IN_MALE",     "hi-IN-Standard-D_hi-IN_FEMALE",   "hi-IN-Wavenet-A_hi-IN_FEMALE",
      "hi-IN-Wavenet-B_hi-IN_MALE",      "hi-IN-Wavenet-C_hi-IN_MALE",      "hi-IN-Wavenet-D_hi-IN_FEMALE",
      "hu-HU-Standard-A_hu-HU_FEMALE",   "hu-HU-Wavenet-A_hu-HU_FEMALE",    "is-IS-Standard-A_is-IS_FEMALE",
      "id-ID-Standard-A_id-ID_FEMALE",   "id-ID-Standard-B_id-ID_MALE",     "id-ID-Standard-C_id-ID_MALE",
      "id-ID-Standard-D_id-ID_FEMALE",   "id-ID-Wavenet-A_id-ID_FEMALE",    "id-ID-Wavenet-B_id-ID_MALE",
      "id-ID-Wavenet-C_id-ID_MALE",      "id-ID-Wavenet-D_id-ID_FEMALE",    "it-IT-Neural2-A_it-IT_FEMALE",
      "it-IT-Neural2-C_it-IT_MALE",      "it-IT-Standard-A_it-IT_FEMALE",   "it-IT-Standard-B_it-IT_FEMALE",
      "it-IT-Standard-C_it-IT_MALE",     "it-IT-Standard-D_it-IT_MALE",     "it-IT-Wavenet-A_it-IT_FEMALE",
      "it-IT-Wavenet-B_it-IT_FEMALE",    "it-IT-Wavenet-C_it-IT_MALE",      "it-IT-Wavenet-D_it-IT_MALE",
      "ja-JP-Neural2-B_ja-JP_FEMALE",    "ja-JP-Neural2-C_ja-JP_MALE",      "ja-JP-Neural2-D_ja-JP_MALE",
      "ja-JP-Standard-A_ja-JP_FEMALE",   "ja-JP-Standard-B_ja-JP_FEMALE",   "ja-JP-Standard-C_ja-JP_MALE",
      "ja-JP-Standard-D_ja-JP_MALE",     "ja-JP-Wavenet-A_ja-JP_FEMALE",    "ja-JP-Wavenet-B_ja-JP_FEMALE",
      "ja-JP-Wavenet-C_ja-JP_MALE",      "ja-JP-Wavenet-D_ja-JP_MALE",      "kn-IN-Standard-A_kn-IN_FEMALE",
      "kn-IN-Standard-B_kn-IN_MALE",     "kn-IN-Wavenet-A_kn-IN_FEMALE",    "kn-IN-Wavenet-B_kn-IN_MALE",
      "ko-KR-Neural2-A_ko-KR_FEMALE",    "ko-KR-Neural2-B_ko-KR_FEMALE",    "ko-KR-Neural2-C_ko-KR_MALE",
      "ko-KR-Standard-A_ko-KR_FEMALE",   "ko-KR-Standard-B_ko-KR_FEMALE",   "ko-KR-Standard-C_ko-KR_MALE",
      "ko-KR-Standard-D_ko-KR_MALE",     "ko-KR-Wavenet-A_ko-KR_FEMALE",    "ko-KR-Wavenet-B_ko-KR_FEMALE",
      "ko-KR-Wavenet-C_ko-KR_MALE",      "ko-KR-Wavenet-D_ko-KR_MALE",      "lv-LV-Standard-A_lv-LV_MALE",
      "lt-LT-Standard-A_lt-LT_MALE",     "ms-MY-Standard-A_ms-MY_FEMALE",   "ms-MY-Standard-B_ms-MY_MALE",
      "ms-MY-Standard-C_ms-MY_FEMALE",   "ms-MY-Standard-D_ms-MY_MALE",     "ms-MY-Wavenet-A_ms-MY_FEMALE",
      "ms-MY-Wavenet-B_ms-MY_MALE",      "ms-MY-Wavenet-C_ms-MY_FEMALE",    "ms-MY-Wavenet-D_ms-MY_MALE",
      "ml-IN-Standard-A_ml-IN_FEMALE",   "ml-IN-Standard-B_ml-IN_MALE",     "ml-IN-Wavenet-A_ml-IN_FEMALE",
      "ml-IN-Wavenet-B_ml-IN_MALE",      "ml-IN-Wavenet-C_ml-IN_FEMALE",    "ml-IN-Wavenet-D_ml-IN_MALE",
      "cmn-CN-Standard-A_cmn-CN_FEMALE", "cmn-CN-Standard-B_cmn-CN_MALE",   "cmn-CN-Standard-C_cmn-CN_MALE",
      "cmn-CN-Standard-D_cmn-CN_FEMALE", "cmn-CN-Wavenet-A_cmn-CN_FEMALE",  "cmn-CN-Wavenet-B_cmn-CN_MALE",
      "cmn-CN-Wavenet-C_cmn-CN_MALE",    "cmn-CN-Wavenet-D_cmn-CN_FEMALE",  "cmn-TW-Standard-A_cmn-TW_FEMALE",
      "cmn-TW-Standard-B_cmn-TW_MALE",   "cmn-TW-Standard-C_cmn-TW_MALE",   "cmn-TW-Wavenet-A_cmn-TW_FEMALE",
      "cmn-TW-Wavenet-B_cmn-TW_MALE",    "cmn-TW-Wavenet-C_cmn-TW_MALE",    "mr-IN-Standard-A_mr-IN_FEMALE",
      "mr-IN-Standard-B_mr-IN_MALE",     "mr-IN-Standard-C_mr-IN_FEMALE",   "mr-IN-Wavenet-A_mr-IN_FEMALE",
      "mr-IN-Wavenet-B_mr-IN_MALE",      "mr-IN-Wavenet-C_mr-IN_FEMALE",    "nb-NO-Standard-A_nb-NO_FEMALE",
      "nb-NO-Standard-B_nb-NO_MALE",     "nb-NO-Standard-C_nb-NO_FEMALE",   "nb-NO-Standard-D_nb-NO_MALE",
      "nb-NO-Standard-E_nb-NO_FEMALE",   "nb-NO-Wavenet-A_nb-NO_FEMALE",    "nb-NO-Wavenet-B_nb-NO_MALE",
      "nb-NO-Wavenet-C_nb-NO_FEMALE",    "nb-NO-Wavenet-D_nb-NO_MALE",      "nb-NO-Wavenet-E_nb-NO_FEMALE",
      "pl-PL-Standard-A_pl-PL_FEMALE",   "pl-PL-Standard-B_pl-PL_MALE",     "pl-PL-Standard-C_pl-PL_MALE",
      "pl-PL-Standard-D_pl-PL_FEMALE",   "pl-PL-Standard-E_pl-PL_FEMALE",   "pl-PL-Wavenet-A_pl-PL_FEMALE",
      "pl-PL-Wavenet-B_pl-PL_MALE",      "pl-PL-Wavenet-C_pl-PL_MALE",      "pl-PL-Wavenet-D_pl-PL_FEMALE",
      "pl-PL-Wavenet-E_pl-PL_FEMALE",    "pt-BR-Neural2-A_pt-BR_FEMALE",    "pt-BR-Neural2-B_pt-BR_MALE",
      "pt-BR-Neural2-C_pt-BR_FEMALE",    "pt-BR-Standard-A_pt-BR_FEMALE",   "pt-BR-Standard-B_pt-BR_MALE",
      "pt-BR-Standard-C_pt-BR_FEMALE",   "pt-BR-Wavenet-A_pt-BR_FEMALE",    "pt-BR-Wavenet-B_pt-BR_MALE",
      "pt-BR-Wavenet-C_pt-BR_FEMALE",    "pt-PT-Standard-A_pt-PT_FEMALE",   "pt-PT-Standard-B_pt-PT_MALE",
      "pt-PT-Standard-C_pt-PT_MALE",     "pt-PT-Standard-D_pt-PT_FEMALE",   "pt-PT-Wavenet-A_pt-PT_FEMALE",
      "pt-PT-Wavenet-B_pt-PT_MALE",      "pt-PT-Wavenet-C_pt-PT_MALE",      "pt-PT-Wavenet-D_pt-PT_FEMALE",
      "pa-IN-Standard-A_pa-IN_FEMALE",   "pa-IN-Standard-B_pa-IN_MALE",     "pa-IN-Standard-C_pa-IN_FEMALE",
      "pa-IN-Standard-D_pa-IN_MALE",     "pa-IN-Wavenet-A_pa-IN_FEMALE",    "pa-IN-Wavenet-B_pa-IN_MALE",
      "pa-IN-Wavenet-C_pa-IN_FEMALE",    "pa-IN-Wavenet-D_pa-IN_MALE",      "ro-RO-Standard-A_ro-RO_FEMALE",
      "ro-RO-Wavenet-A_ro-RO_FEMALE",    "ru-RU-Standard-A_ru-RU_FEMALE",   "ru-RU-Standard-B_ru-RU_MALE",
      "ru-RU-Standard-C_ru-RU_FEMALE",   "ru-RU-Standard-D_ru-RU_MALE",     "ru-RU-Standard-E_ru-RU_FEMALE",
      "ru-RU-Wavenet-A_ru-RU_FEMALE",    "ru-RU-Wavenet-B_ru-RU_MALE",      "ru-RU-Wavenet-C_ru-RU_FEMALE",
      "ru-RU-Wavenet-D_ru-RU_MALE",      "ru-RU-Wavenet-E_ru-RU_FEMALE",    "sr-RS-Standard-A_sr-RS_FEMALE",
      "sk-SK-Standard-A_sk-SK_FEMALE",   "sk-SK-Wavenet-A_sk-SK_FEMALE",    "es-ES-Neural2-A_es-ES_FEMALE",
      "es-ES-Neural2-B_es-ES_MALE",      "es-ES-Neural2-C_es-ES_FEMALE",    "es-ES-Neural2-D_es-ES_FEMALE",
      "es-ES-Neural2-E_es-ES_FEMALE",    "es-ES-Neural2-F_es-ES_MALE",      "es-ES-Standard-A_es-ES_FEMALE",
      "es-ES-Standard-B_es-ES_MALE",     "es-ES-Standard-C_es-ES_FEMALE",   "es-ES-Standard-D_es-ES_FEMALE",
      "es-ES-Wavenet-B_es-ES_MALE",      "es-ES-Wavenet-C_es-ES_FEMALE",    "es-ES-Wavenet-D_es-ES_FEMALE",
      "es-US-Neural2-A_es-US_FEMALE",    "es-US-Neural2-B_es-US_MALE",      "es-US-Neural2-C_es-US_MALE",
      "es-US-News-D_es-US_MALE",         "es-US-News-E_es-US_MALE",         "es-US-News-F_es-US_FEMALE",
      "es-US-News-G_es-US_FEMALE",       "es-US-Standard-A_es-US_FEMALE",   "es-US-Standard-B_es-US_MALE",
      "es-US-Standard-C_es-US_MALE",     "es-US-Studio-B_es-US_MALE",       "es-US-Wavenet-A_es-US_FEMALE",
      "es-US-Wavenet-B_es-US_MALE",      "es-US-Wavenet-C_es-US_MALE",      "sv-SE-Standard-A_sv-SE_FEMALE",
      "sv-SE-Standard-B_sv-SE_FEMALE",   "sv-SE-Standard-C_sv-SE_FEMALE",   "sv-SE-Standard-D_sv-SE_MALE",
      "sv-SE-Standard-E_sv-SE_MALE",     "sv-SE-Wavenet-A_sv-SE_FEMALE",    "sv-SE-Wavenet-B_sv-SE_FEMALE",
      "sv-SE-Wavenet-C_sv-SE_MALE",      "sv-SE-Wavenet-D_sv-SE_FEMALE",    "sv-SE-Wavenet-E_sv-SE_MALE",
      "ta-IN-Standard-A_ta-IN_FEMALE",   "ta-IN-Standard-B_ta-IN_MALE",     "ta-IN-Standard-C_ta-IN_FEMALE",
      "ta-IN-Standard-D_ta-IN_MALE",     "ta-IN-Wavenet-A_ta-IN_FEMALE",    "ta-IN-Wavenet-B_ta-IN_MALE",
      "ta-IN-Wavenet-C_ta-IN_FEMALE",    "ta-IN-Wavenet-D_ta-IN_MALE",      "te-IN-Standard-A_te-IN_FEMALE",
      "te-IN-Standard-B_te-IN_MALE",     "th-TH-Standard-A_th-TH_FEMALE",   "tr-TR-Standard-A_tr-TR_FEMALE",
      "tr-TR-Standard-B_tr-TR_MALE",     "tr-TR-Standard-C_tr-TR_FEMALE",   "tr-TR-Standard-D_tr-TR_FEMALE",
      "tr-TR-Standard-E_tr-TR_MALE",     "tr-TR-Wavenet-A_tr-TR_FEMALE",    "tr-TR-Wavenet-B_tr-TR_MALE",
      "tr-TR-Wavenet-C_tr-TR_FEMALE",    "tr-TR-Wavenet-D_tr-TR_FEMALE",    "tr-TR-Wavenet-E_tr-TR_MALE",
      "uk-UA-Standard-A_uk-UA_FEMALE",   "uk-UA-Wavenet-A_uk-UA_FEMALE",    "vi-VN-Standard-A_vi-VN_FEMALE",
      "vi-VN-Standard-B_vi-VN_MALE",     "vi-VN-Standard-C_vi-VN_FEMALE",   "vi-VN-Standard-D_vi-VN_MALE",
      "vi-VN-Wavenet-A_vi-VN_FEMALE",    "vi-VN-Wavenet-B_vi-VN_MALE",      "vi-VN-Wavenet-C_vi-VN_FEMALE",
      "vi-VN-Wavenet-D_vi-VN_MALE",
  };
  return rows;
}

// Amazon voices as "Name_language_Gender_flag", four underscore-separated fields with the gender
// in mixed case and a last field of "Yes" or "No". A name can appear under two languages ("Aditi"
// and "Kajal" under both en-IN and hi-IN), so the name alone does not pick a row; a language field
// can hold more than one dash ("en-GB-WLS"), and some names carry non-ASCII letters ("Léa",
// "Andrés").
const std::vector<std::string>& AmazonVoices() {
  static const std::vector<std::string> rows = {
      "Zeina_arb_Female_No",        "Hala_ar-AE_Female_Yes",     "Arlet_ca-ES_Female_Yes",  "Hiujin_yue-CN_Female_Yes",
      "Zhiyu_cmn-CN_Female_Yes",    "Naja_da-DK_Female_No",      "Mads_da-DK_Male_No",      "Laura_nl-NL_Female_Yes",
      "Lotte_nl-NL_Female_Yes",     "Ruben_nl-NL_Male_Yes",      "Nicole_en-AU_Female_No",  "Olivia_en-AU_Female_Yes",
      "Russell_en-AU_Male_No",      "Amy_en-GB_Female_Yes",      "Emma_en-GB_Female_Yes",   "Brian_en-GB_Male_Yes",
      "Arthur_en-GB_Male_Yes",      "Aditi_en-IN_Female_No",     "Raveena_en-IN_Female_No", "Kajal_en-IN_Female_Yes",
      "Aria_en-NZ_Female_Yes",      "Ayanda_en-ZA_Female_Yes",   "Ivy_en-US_Female_Yes",    "Joanna_en-US_Female_Yes",
      "Kendra_en-US_Female_Yes",    "Kimberly_en-US_Female_Yes", "Salli_en-US_Female_Yes",  "Joey_en-US_Male_Yes",
      "Justin_en-US_Male_Yes",      "Kevin_en-US_Male_Yes",      "Matthew_en-US_Male_Yes",  "Ruth_en-US_Female_Yes",
      "Stephen_en-US_Male_Yes",     "Geraint_en-GB-WLS_Male_No", "Suvi_fi-FI_Female_Yes",   "Celine_fr-FR_Female_No",
      "Léa_fr-FR_Female_Yes",       "Mathieu_fr-FR_Male_No",     "Rémi_fr-FR_Male_Yes",     "Chantal_fr-CA_Female_No",
      "Gabrielle_fr-CA_Female_Yes", "Liam_fr-CA_Male_Yes",       "Marlene_de-DE_Female_No", "Vicki_de-DE_Female_Yes",
      "Hans_de-DE_Male_No",         "Daniel_de-DE_Male_Yes",     "Hannah_de-AT_Female_Yes", "Aditi_hi-IN_Female_No",
      "Kajal_hi-IN_Female_Yes",     "Dora_is-IS_Female_No",      "Karl_is-IS_Male_No",      "Carla_it-IT_Female_No",
      "Bianca_it-IT_Female_Yes",    "Giorgio_it-IT_Male_No",     "Adriano_it-IT_Male_Yes",  "Mizuki_ja-JP_Female_No",
      "Takumi_ja-JP_Male_Yes",      "Kazuha_ja-JP_Female_Yes",   "Tomoko_ja-JP_Female_Yes", "Seoyeon_ko-KR_Female_Yes",
      "Liv_nb-NO_Female_No",        "Ida_nb-NO_Female_Yes",      "Ewa_pl-PL_Female_No",     "Maja_pl-PL_Female_No",
      "Jacek_pl-PL_Male_No",        "Jan_pl-PL_Male_No",         "Ola_pl-PL_Female_Yes",    "Camila_pt-BR_Female_Yes",
      "Vitoria_pt-BR_Female_No",    "Ricardo_pt-BR_Male_Yes",    "Thiago_pt-BR_Male_Yes",   "Ines_pt-PT_Female_Yes",
      "Cristiano_pt-PT_Male_Yes",   "Carmen_ro-RO_Female_No",    "Tatyana_ru-RU_Female_No", "Maxim_ru-RU_Male_No",
      "Conchita_es-ES_Female_No",   "Lucia_es-ES_Female_Yes",    "Enrique_es-ES_Male_Yes",  "Sergio_es-ES_Male_Yes",
      "Mia_es-MX_Female_Yes",       "Andrés_es-MX_Male_Yes",     "Lupe_es-US_Female_Yes",   "Penelope_es-US_Female_Yes",
      "Miguel_es-US_Male_Yes",      "Pedro_es-US_Male_Yes",      "Astrid_sv-SE_Female_No",  "Elin_sv-SE_Female_Yes",
      "Filiz_tr-TR_Female_No",      "Gwyneth_cy-GB_Female_No",
  };
  return rows;
}

// Two recorder modes at fixed positions: 0 is "Manual", 1 is "Auto".
const std::vector<std::string>& AudioRecorderModes() {
  static const std::vector<std::string> rows = {"Manual", "Auto"};
  return rows;
}

// Text-to-speech providers at fixed positions: 0 System, 1 Google, 2 Amazon, 3 Live voice.
const std::vector<std::string>& TextToSpeechProviders() {
  static const std::vector<std::string> rows = {"System", "Google", "Amazon", "Live voice"};
  return rows;
}

// Each engine with a short code, which EngineOfCode matches, and a readable label. The first row
// doubles as the fallback of EngineChoice, so Whisper is what an engine value without a row of its
// own maps to.
const std::vector<TklvEngineChoice>& Engines() {
  static const std::vector<TklvEngineChoice> rows = {
      {TklvEngine::Whisper, "whisper", "Whisper translation"},
      {TklvEngine::Transcribe, "transcribe", "Transcribe and translate"},
      {TklvEngine::Live, "live", "Live translation"},
  };
  return rows;
}

// Looks a code up by exact, case-sensitive comparison: "live" gives TklvEngine::Live and true,
// while "Live" or "" gives false. Engine is written only on a match, so on false the caller's
// value stays as it was and can serve as a default.
bool EngineOfCode(const std::string& code, TklvEngine& engine) {
  for (const auto& e : Engines())
    if (code == e.Code) {
      engine = e.Engine;
      return true;
    }
  return false;
}

// Returns the row of the given engine, searching in list order; a value with no row falls back to
// the first row instead of failing, so the result is always a reference into the static list.
const TklvEngineChoice& EngineChoice(TklvEngine engine) {
  for (const auto& e : Engines())
    if (e.Engine == engine) return e;
  return Engines().front();
}

// Target languages as code and English name, sorted by name. Norwegian is listed only as "no",
// which is why DesktopTargetLanguage folds "nb" and "nn" into it.
const std::vector<TklvTargetLanguage>& TargetLanguages() {
  static const std::vector<TklvTargetLanguage> rows = {
      {"ar", "Arabic"},  {"bg", "Bulgarian"},  {"ca", "Catalan"},    {"zh", "Chinese"},  {"hr", "Croatian"},
      {"cs", "Czech"},   {"da", "Danish"},     {"nl", "Dutch"},      {"en", "English"},  {"et", "Estonian"},
      {"fi", "Finnish"}, {"fr", "French"},     {"de", "German"},     {"el", "Greek"},    {"he", "Hebrew"},
      {"hi", "Hindi"},   {"hu", "Hungarian"},  {"id", "Indonesian"}, {"it", "Italian"},  {"ja", "Japanese"},
      {"ko", "Korean"},  {"lv", "Latvian"},    {"lt", "Lithuanian"}, {"ms", "Malay"},    {"no", "Norwegian"},
      {"fa", "Persian"}, {"pl", "Polish"},     {"pt", "Portuguese"}, {"ro", "Romanian"}, {"ru", "Russian"},
      {"sr", "Serbian"}, {"sk", "Slovak"},     {"sl", "Slovenian"},  {"es", "Spanish"},  {"sw", "Swahili"},
      {"sv", "Swedish"}, {"tl", "Tagalog"},    {"th", "Thai"},       {"tr", "Turkish"},  {"uk", "Ukrainian"},
      {"ur", "Urdu"},    {"vi", "Vietnamese"}, {"cy", "Welsh"},
  };
  return rows;
}

// Linear search by exact code; returns a pointer into the static list, valid for the rest of the
// program, or nullptr for an unknown, upper-case or empty code (FindTargetLanguage("EN") is
// nullptr).
const TklvTargetLanguage* FindTargetLanguage(const std::string& code) {
  for (const auto& l : TargetLanguages())
    if (code == l.Code) return &l;
  return nullptr;
}

// Picks a target language from the locale variables, checked in the POSIX order of precedence:
// LC_ALL, then LC_MESSAGES, then LANG. The first one that is set and non-empty decides, even when
// its language is not in TargetLanguages; "en" is the answer then, and when none is set.
std::string DesktopTargetLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // Unset and empty variables are skipped, so an empty LC_ALL lets LC_MESSAGES or LANG decide.
    if (!v || !*v) continue;
    std::string code(v);
    // Keeps the language part before the territory, codeset or modifier: "pt_BR.UTF-8" becomes
    // "pt", "sr@latin" becomes "sr"; with none of these marks find_first_of gives npos and substr
    // keeps the whole value.
    code = code.substr(0, code.find_first_of("_.@"));
    // Lower-cased so that an upper-case value can still match the lower-case codes of
    // TargetLanguages.
    code = LowerCase(code);
    // Bokmål and Nynorsk locales ("nb_NO.UTF-8", "nn_NO") map to the one Norwegian row, "no".
    if (code == "nb" || code == "nn") code = "no";
    // Returns at the first non-empty variable: LC_ALL="C" gives "c", which is not listed, so the
    // result is "en" without LANG being looked at.
    return FindTargetLanguage(code) ? code : "en";
  }
  return "en";
}

// Turns a row of SpeechToTextLanguages into its language code, or an empty string when the row is
// out of range or does not start with a code. Traces: row 38 "en-English" gives "en"; row 104
// "ii-Sichuan Yi" gives "ii"; row 88 "lu-Luba-Katanga" is cut at the first dash and gives "lu";
// row 47 "Gaelic-gd" gives "Gaelic", six letters, so empty.
std::string SpeechLanguageCode(int row) {
  const auto& rows = SpeechToTextLanguages();
  // The negative test comes first, so the cast to size_t only ever sees a non-negative row.
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) return {};
  const std::string& text = rows[static_cast<size_t>(row)];
  const auto dash = text.find('-');
  // With no dash, find returns npos and substr keeps the whole row, which the length test below
  // then judges.
  const std::string code = text.substr(0, dash);
  // A few rows put the name first ("Gaelic-gd"): a code is two or three lower-case letters.
  if (code.size() < 2 || code.size() > 3) return {};
  // Every character must be a lower-case ASCII letter; a capital or a non-ASCII byte gives an
  // empty result.
  for (char c : code)
    if (c < 'a' || c > 'z') return {};
  return code;
}

// Quick-configuration presets: a language name with a number. Each number is the index of the
// SpeechToTextLanguages row of that language (36 "nl-Dutch", 38 "en-English", 51 "de-German", 132
// "es-Spanish"), so SpeechLanguageCode(38) gives "en"; the pairs stay in step only while that list
// keeps its order.
const std::vector<TklvQuickConfiguration>& QuickConfigurations() {
  static const std::vector<TklvQuickConfiguration> rows = {
      {"English", 38},  {"German", 51}, {"French", 45},  {"Italian", 70},
      {"Spanish", 132}, {"Dutch", 36},  {"Polish", 112},
  };
  return rows;
}

} // namespace klv
