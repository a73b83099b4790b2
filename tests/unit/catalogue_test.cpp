/*
 * Tests the strict JSON reader and its lenient accessors, the folding of release keys into
 * numbers, which releases an index offers, and how SelectRelease turns a choice in the version
 * dialog into a SetupSelection. SelectReleaseTest gives each test its own temporary HOME and
 * TMPDIR, a German interface and a catalogue with two releases. Scripted views run the test's
 * onVersion callback in place of the dialog, and the value it returns stands for OK or cancel.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/release_selection.h"
#include "core/json_reader.h"
#include "core/setup_log.h"
#include "core/text_conversion.h"
#include "support/scripted_dialogs.h"
#include "support/setup_log_reader.h"
#include "support/test_environment.h"
#include "ui/version_selection.h"

namespace {
TEST(JsonReader, StrictDocumentsOnly) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Comments, trailing commas, a leading UTF-8 byte order mark, trailing content and empty text
    // are all rejected.
    const Case cases[] = {
        {"{}", true},
        {" [1, 2] ", true},
        {"null", true},
        {"{\"a\": 1} // note", false},
        {"{/* c */}", false},
        {"{} {}", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\": 1,}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        std::string error;
        JsonValue value = JsonValue::Parse(c.text, &error);
        // A failed parse yields null, so the valid literal null can only be told apart by its
        // text; the error text is set exactly when parsing fails.
        EXPECT_EQ(!value.IsNull() || std::string(c.text) == "null", c.valid) << c.text;
        EXPECT_EQ(error.empty(), c.valid) << c.text;
    }
}

TEST(JsonReader, ReadingRules) {
    JsonValue doc = JsonValue::Parse(R"({
        "big": 5368709120, "half": 1048576.5, "minus": -1, "minusHalf": -0.5,
        "text": "5", "list": [1, "x"], "twice": 1, "twice": 2,
        "b": 0, "a": 0, "B": 0
    })");
    // Number() reads as unsigned 64-bit: values above 32 bits are kept, fractions are truncated,
    // -1 wraps to 2^64 − 1, -0.5 truncates to 0 and a string reads as 0.
    EXPECT_EQ(doc["big"].Number(), 5368709120u);
    EXPECT_EQ(doc["half"].Number(), 1048576u);
    EXPECT_EQ(doc["minus"].Number(), 18446744073709551615u);
    EXPECT_EQ(doc["minusHalf"].Number(), 0u);
    EXPECT_EQ(doc["text"].Number(), 0u);
    // A value of the wrong kind reads as empty, and a missing member yields a null that can be
    // indexed further.
    EXPECT_EQ(doc["big"].String(), "");
    EXPECT_EQ(doc["missing"]["deeper"].String(), "");
    EXPECT_TRUE(doc["missing"].IsNull());
    EXPECT_TRUE(doc["list"].Members().empty());
    EXPECT_EQ(doc["list"].Elements().size(), 2u);
    // A duplicated member keeps its last value.
    EXPECT_EQ(doc["twice"].Number(), 2u);
    std::vector<std::string> names;
    for (const auto& [name, value] : doc.Members()) names.push_back(name);
    EXPECT_EQ(names.front(), "B");  // byte order: capitals first
    EXPECT_EQ(names[1], "a");
    // A root that is no object reads as if every member were missing.
    EXPECT_TRUE(JsonValue::Parse("[1]")["releases"].IsNull());
    // 18446744073709549568 is 2^64 − 2048, the largest double below 2^64, and it converts exactly.
    EXPECT_EQ(DoubleToUnsigned64(18446744073709549568.0), 18446744073709549568u);
}

// Each dot-separated part multiplies the running number by 10 and adds the part's leading number:
// "2023.10" gives 2023 × 10 + 10 = 20240, "1..2" gives 102, " 7.-1" gives 7 × 10 − 1 = 69, and a
// trailing dot adds nothing.
TEST(ReleaseVersionNumber, FoldsPartsByTen) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"2024", 2024},  {"2024.1", 20241}, {"2023.10", 20240},    {"2024.0", 20240},
        {"1.2.3", 123},  {"2025", 2025},    {"2024.1beta", 20241}, {"", 0},
        {"2024.", 2024}, {"1..2", 102},     {" 7.-1", 69},         {"x.5", 5},
    };
    for (const auto& [key, number] : cases) {
        EXPECT_EQ(ReleaseVersionNumber(key), number) << key;
    }
}

// The keys of the offered choices, in order.
std::vector<std::string> Keys(const std::vector<ReleaseChoice>& choices) {
    std::vector<std::string> keys;
    for (const auto& choice : choices) keys.push_back(choice.key);
    return keys;
}

TEST(OfferedReleases, CurrentFirstThenOlderInNameOrder) {
    using Keys_ = std::vector<std::string>;
    struct Case {
        const char* index;
        Keys_ offered;
    };
    // Older is judged by ReleaseVersionNumber, not by text: "2025" folds to 2025, below the 20241
    // of 2024.1, so it is offered, while 2025.0 (20250) is not, and 2023.10 (20240) ties with
    // 2024.0 and is dropped. A forbid_release_selection member that is not null, false and 0
    // included, leaves only the current release; an index without a current release offers one
    // empty key.
    const Case cases[] = {
        {R"({"current_release": "2024.1", "releases": {"2025.0": {}, "2024.1": {}, "2024.0": {},
             "2023.0": {}}})",
         {"2024.1", "2023.0", "2024.0"}},
        {R"({"current_release": "2024.1", "releases": {"2025": {}, "2024.1": {}}})",
         {"2024.1", "2025"}},
        {R"({"current_release": "2024.0", "releases": {"2023.10": {}, "2024.0": {}}})", {"2024.0"}},
        {R"({"current_release": "2024.1", "forbid_release_selection": false,
             "releases": {"2024.1": {}, "2023.0": {}}})",
         {"2024.1"}},
        {R"({"current_release": "2024.1", "forbid_release_selection": 0,
             "releases": {"2024.1": {}, "2023.0": {}}})",
         {"2024.1"}},
        {R"({"current_release": "2024.1", "forbid_release_selection": null,
             "releases": {"2024.1": {}, "2023.0": {}}})",
         {"2024.1", "2023.0"}},
        {R"({"releases": {"2024.1": {}, "a": {}}})", {""}},
        {R"({})", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Keys(OfferedReleases(JsonValue::Parse(c.index))), c.offered) << c.index;
    }
}

class SelectReleaseTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Members initialise in declaration order, so dir exists before TMPDIR and HOME point into it,
    // and the variables are restored before dir is removed.
    ScopedEnv tmp{"TMPDIR", dir.path().string()};
    ScopedEnv home{"HOME", dir.path().string()};
    ScopedEnv xdg{"XDG_DOWNLOAD_DIR", std::nullopt};
    ScopedEnv lcAll{"LC_ALL", std::nullopt};
    ScopedEnv lcMessages{"LC_MESSAGES", std::nullopt};
    // With LC_ALL and LC_MESSAGES unset, LANG decides the interface language.
    ScopedEnv lang{"LANG", "de_DE.UTF-8"};
    ScriptedViews views;
    ScopedViews scoped{views};

    // 2024.1 has two language editions, only en-US with its own size and block data; 2023.0 has
    // none, a string required_setup and a size above 4 GiB.
    const ProductCatalog catalog = JsonValue::Parse(R"({
        "current_release": "2024.1",
        "releases": {
            "2024.1": {"release": "Tarnwick 2024.1", "containername": "tw", "required_setup": 5,
                       "filename": "rel.zip", "hash": "h", "filesize": 10, "blockhash": "b",
                       "blocksize": 4,
                       "languages": {"de-DE": {"filename": "de.zip", "hash": "hd"},
                                     "en-US": {"filename": "en.zip", "hash": "he",
                                               "filesize": 7, "blocksize": 2, "blockhash": "bh"}}},
            "2023.0": {"release": "Tarnwick 2023", "containername": "old", "filetype": "iso",
                       "required_setup": "6", "filename": "old.iso", "filesize": 5368709120}
        }
    })");
};

TEST_F(SelectReleaseTest, ChosenLanguageEditionCarriesItsOwnFileData) {
    views.onVersion = [](VersionSelectionDlg& dialog) {
        EXPECT_EQ(dialog.LanguageCodes(), (std::vector<std::string>{"de-DE", "en-US"}));
        EXPECT_EQ(dialog.LanguageSelection(), 0);  // German interface
        // OnOK(1, true): the second language, en-US, with download-only set.
        dialog.OnOK(1, true);
        return true;
    };
    SetupSelection s = SelectRelease(catalog, "tarnwick-x64-sql");
    EXPECT_EQ(s.product, u"tarnwick-x64-sql");
    EXPECT_EQ(s.version, "2024.1");
    EXPECT_EQ(s.containername, "tw");
    EXPECT_EQ(s.required_setup, 5u);
    // filetype reads as arc when the release names none.
    EXPECT_EQ(s.filetype, "arc");
    EXPECT_EQ(s.filename, "en.zip");
    EXPECT_EQ(s.hash, "he");
    EXPECT_EQ(s.filesize, 7u);
    EXPECT_EQ(s.blocksize, 2u);
    EXPECT_EQ(s.blockhash, "bh");
    EXPECT_TRUE(s.download_only);
    // With XDG_DOWNLOAD_DIR unset, the destination is the Downloads folder under HOME.
    EXPECT_EQ(s.destination, ToUtf16(dir.path().string() + "/Downloads/"));
}

TEST_F(SelectReleaseTest, LanguageObjectsInheritNothing) {
    views.onVersion = [](VersionSelectionDlg& dialog) {
        // Language 0 is de-DE, which names no size or block data; the release's own 10, 4 and "b"
        // do not fill them in.
        dialog.OnOK(0, false);
        return true;
    };
    SetupSelection s = SelectRelease(catalog, "p");
    EXPECT_EQ(s.filename, "de.zip");
    EXPECT_EQ(s.filesize, 0u);
    EXPECT_EQ(s.blocksize, 0u);
    EXPECT_EQ(s.blockhash, "");
}

TEST_F(SelectReleaseTest, OlderReleaseWithoutLanguagesKeepsItsFiletype) {
    views.onVersion = [](VersionSelectionDlg& dialog) {
        // Index 1 selects 2023.0, which has no languages, so the language list is hidden and
        // empty.
        dialog.OnVersionChanged(1);
        EXPECT_FALSE(dialog.LanguageListVisible());
        EXPECT_TRUE(dialog.LanguageCodes().empty());
        dialog.OnOK(0, false);
        return true;
    };
    SetupSelection s = SelectRelease(catalog, "p");
    EXPECT_EQ(s.version, "2023.0");
    EXPECT_EQ(s.filetype, "iso");
    EXPECT_EQ(s.required_setup, 0u);  // a string reads as 0
    EXPECT_EQ(s.filesize, 5368709120u);
    EXPECT_EQ(s.filename, "old.iso");
}

TEST_F(SelectReleaseTest, CancelLogsAndThrowsAbort) {
    // A callback that returns false stands for cancel.
    views.onVersion = [](VersionSelectionDlg&) { return false; };
    EXPECT_THROW(SelectRelease(catalog, "p"), AbortException);
    // The abort is logged before it propagates.
    EXPECT_TRUE(HasRecordFromASite(SetupLogText(), "throwing AbortException"));
}

// Indexes that also name member maps ("mapname", "maphash" beside the file members) are read as
// before: the same releases are offered and every choice selects the same file, and the map of
// the chosen edition besides. Without them the map reads as empty.
TEST_F(SelectReleaseTest, MemberMapMembersChangeNoSelection) {
    // The same catalogue with mapname and maphash added to the release and to each language
    // edition, both derived from that holder's filename, so each choice expects its own map.
    nlohmann::json withMaps = catalog.Raw();
    const auto addMap = [](nlohmann::json& holder) {
        holder["mapname"] = holder.value("filename", "f") + ".map.json";
        holder["maphash"] = std::string(64, 'c') + holder.value("filename", "f");
    };
    addMap(withMaps["releases"]["2024.1"]);
    addMap(withMaps["releases"]["2024.1"]["languages"]["de-DE"]);
    addMap(withMaps["releases"]["2024.1"]["languages"]["en-US"]);
    addMap(withMaps["releases"]["2023.0"]);
    const ProductCatalog mapped = JsonValue::Parse(withMaps.dump());
    ASSERT_TRUE(mapped.IsObject());
    EXPECT_EQ(Keys(OfferedReleases(mapped)), Keys(OfferedReleases(catalog)));

    struct Choice {
        int version;
        int language;
    };
    // 2024.1 in German, 2024.1 in English, and 2023.0 with no language (-1).
    for (const Choice choice : {Choice{0, 0}, Choice{0, 1}, Choice{1, -1}}) {
        SCOPED_TRACE(std::to_string(choice.version) + "/" + std::to_string(choice.language));
        views.onVersion = [choice](VersionSelectionDlg& dialog) {
            dialog.OnVersionChanged(choice.version);
            dialog.OnOK(choice.language, false);
            return true;
        };
        // The same scripted choice runs on both catalogues; every field except the map pair must
        // match.
        const SetupSelection plain = SelectRelease(catalog, "p");
        const SetupSelection read = SelectRelease(mapped, "p");
        EXPECT_EQ(read.version, plain.version);
        EXPECT_EQ(read.containername, plain.containername);
        EXPECT_EQ(read.filename, plain.filename);
        EXPECT_EQ(read.filetype, plain.filetype);
        EXPECT_EQ(read.hash, plain.hash);
        EXPECT_EQ(read.filesize, plain.filesize);
        EXPECT_EQ(read.blockhash, plain.blockhash);
        EXPECT_EQ(read.blocksize, plain.blocksize);
        EXPECT_EQ(read.required_setup, plain.required_setup);
        EXPECT_EQ(read.destination, plain.destination);
        // The map comes from the chosen edition: for 2024.1 in English, en.zip.map.json.
        EXPECT_EQ(read.mapname, plain.filename + ".map.json");
        EXPECT_EQ(read.maphash, std::string(64, 'c') + plain.filename);
        // Without the map members, both map fields read as empty.
        EXPECT_EQ(plain.mapname, "");
        EXPECT_EQ(plain.maphash, "");
    }
}
}  // namespace
