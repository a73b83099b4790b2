// The destination's names of one release, built and parsed back in one place.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "catalogue/release_layout.h"
#include "core/text_conversion.h"

namespace {

TEST(ReleaseLayout, BuildsEveryNameAndParsesTheFolderBack) {
    struct Case {
        const char* name;
        std::u16string destination;
        std::string key;
        std::string folder;   // expected Folder()
        std::string staging;  // expected Staging()
        std::string record;   // expected Record()
        std::string file;     // expected ReleaseFile()
    };
    const Case cases[] = {
        {"destination with its separator", u"/d/", "2024.1", "/d/p.2024.1/",
         "/d/.p.2024.1.unpacking/", "/d/.p.2024.1.arcinfo.json", "/d/p.zip"},
        // The release file appends the name to the destination as the user gave it; the folders
        // put a separator between.
        {"destination without one", u"/d", "1.0", "/d/p.1.0/", "/d/.p.1.0.unpacking/",
         "/d/.p.1.0.arcinfo.json", "/dp.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReleaseLayout layout(c.destination, u"p", c.key, "p.zip");
        EXPECT_EQ(ToUtf8(layout.Folder()), c.folder);
        EXPECT_EQ(ToUtf8(layout.Staging()), c.staging);
        EXPECT_EQ(ToUtf8(layout.Record()), c.record);
        EXPECT_EQ(ToUtf8(layout.ReleaseFile()), c.file);
        EXPECT_TRUE(layout.FolderNameIsPlain());
        EXPECT_EQ(ReleaseLayout::KeyOfFolder(layout.FolderName(), u"p"), c.key);
    }
}

TEST(ReleaseLayout, OnlyTheProductsPlainFolderNamesParse) {
    struct Case {
        std::u16string folderName;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {u"p.2.0", "2.0"},
        {u"p.", std::nullopt},      // no key
        {u"q.2.0", std::nullopt},   // another product
        {u"pp.2.0", std::nullopt},  // a product whose name begins with this one's
        {u"p...", std::nullopt},    // the key ".." would lead up
        {u"p.a:b", std::nullopt},   // no plain name
        {u".p.2.0.unpacking", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.folderName));
        EXPECT_EQ(ReleaseLayout::KeyOfFolder(c.folderName, u"p"), c.key);
    }
    EXPECT_FALSE(ReleaseLayout(u"/d/", u"p", "../x").FolderNameIsPlain());
}

}  // namespace
