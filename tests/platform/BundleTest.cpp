/*
 * Checks that an application bundle is recognised from the path of the program inside it and that
 * its Info.plist is read into typed values. Two tests lay out a bundle in a temporary folder
 * before they ask for it, since the values come from disk; the one in between needs only paths
 * that must be refused.
 */
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

// The raw string opens directly with the XML declaration, because XML allows nothing in front of
// it.
const char* info = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key><string>com.mavendel.kestrilo</string>
	<key>CFBundleShortVersionString</key><string>1.4.2</string>
	<key>CFBundleVersion</key><integer>42</integer>
	<key>LSUIElement</key><true/>
	<key>CFBundleURLTypes</key><array><dict><key>x</key><string>y</string></dict></array>
</dict>
</plist>
)";

TEST(Bundle, IsFoundFromItsExecutableAndReadsItsInformation) {
    TemporaryFolder root;
    const auto app = root.path() / "Kestrilo.app";
    writeFile(app / "Contents" / "MacOS" / "Kestrilo", "#!/bin/sh\n");
    writeFile(app / "Contents" / "Info.plist", info);

    auto bundle = platform::Bundle::containing(app / "Contents" / "MacOS" / "Kestrilo");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->path(), app);
    EXPECT_EQ(bundle->identifier(), "com.mavendel.kestrilo");
    EXPECT_EQ(bundle->string("CFBundleShortVersionString"), "1.4.2");
    EXPECT_EQ(bundle->string("CFBundleVersion"), std::nullopt) << "a number is no text";
    EXPECT_EQ(std::get<std::int64_t>(bundle->infoDictionary().at("CFBundleVersion")), 42);
    EXPECT_EQ(std::get<bool>(bundle->infoDictionary().at("LSUIElement")), true);
    // An array is left out of the dictionary altogether, so a lookup with at() would throw for
    // this key.
    EXPECT_FALSE(bundle->infoDictionary().contains("CFBundleURLTypes"));
    EXPECT_EQ(bundle->executableURL(), app / "Contents" / "MacOS" / "Kestrilo");
    EXPECT_FALSE(bundle->resourceURL()) << "no Resources folder yet";
    // Made after the bundle was opened: the same object must now find the folder, so the answer
    // cannot be fixed at construction.
    std::filesystem::create_directories(app / "Contents" / "Resources");
    EXPECT_EQ(bundle->resourceURL(), app / "Contents" / "Resources");
}

TEST(Bundle, OutsideABundleThereIsNone) {
    // Apart from the first and last, each path breaks one part of X.app/Contents/MacOS/program: no
    // MacOS, no .app ending, no Contents.
    for (const char* path : {"/usr/bin/Kestrilo", "/x/Kestrilo.app/Contents/Kestrilo", "/x/Kestrilo/Contents/MacOS/K",
                             "/x/Kestrilo.app/Other/MacOS/K", "Kestrilo"}) {
        EXPECT_FALSE(platform::Bundle::containing(path)) << path;
    }
    // The test program itself lies outside any bundle.
    EXPECT_FALSE(platform::Bundle::main());
}

TEST(Bundle, ADamagedInformationFileGivesNoValues) {
    TemporaryFolder root;
    const auto app = root.path() / "K.app";
    // The explicit length 10 counts eight characters and two raw bytes. The third text is well
    // formed, but its root is an array.
    for (std::string content : {std::string("<plist><dict><key>CFBundleIdentifier</key>"), std::string("bplist00\x01\x02", 10),
                                std::string("<plist><array><string>a</string></array></plist>"), std::string()}) {
        writeFile(app / "Contents" / "Info.plist", content);
        auto bundle = platform::Bundle::containing(app / "Contents" / "MacOS" / "K");
        // Nothing is written at MacOS/K, so the bundle must be found without its program.
        ASSERT_TRUE(bundle);
        EXPECT_TRUE(bundle->infoDictionary().empty());
        EXPECT_FALSE(bundle->identifier());
    }
}

}  // namespace
}  // namespace kestrilo::testing
