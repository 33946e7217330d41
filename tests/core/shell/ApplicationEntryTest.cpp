#include "core/shell/ApplicationEntry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/store/FileSystem.h"
#include "tests/support/SourceRoot.h"

namespace kestrilo {
namespace {

// The shipped entry as the installed program writes it: its own absolute
// path as the program, the address as an argument of its own, and what a
// menu shows (name, comment, the logo's name in the icon theme) as shipped.
TEST(ApplicationEntry, TheShippedEntryWithTheInstalledProgramsPath) {
    const auto file = std::filesystem::path(testing::sourceRoot()) / "resources/linux" / ApplicationEntry::fileName;
    const auto text = FileSystem::readFile(file);
    ASSERT_TRUE(text) << text.error().message;
    const auto shipped = DesktopEntry::parse(*text);
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->value("Icon"), std::string(ApplicationEntry::iconName));
    EXPECT_EQ(shipped->value("MimeType"), std::string(ApplicationEntry::schemeType) + ";");
    EXPECT_EQ(shipped->value("NoDisplay"), std::nullopt);
    EXPECT_EQ(shipped->value("Name"), "Kestrilo");
    EXPECT_TRUE(shipped->value("Comment"));

    struct Case {
        const char* executable;
        const char* exec;
    };
    for (const auto& c : {Case{"/home/ann/Applications/Kestrilo.app/Contents/MacOS/Kestrilo",
                               "/home/ann/Applications/Kestrilo.app/Contents/MacOS/Kestrilo %u"},
                          Case{"/home/a b/Applications/Kestrilo.app/Contents/MacOS/Kestrilo",
                               "\"/home/a b/Applications/Kestrilo.app/Contents/MacOS/Kestrilo\" %u"}}) {
        const auto written = ApplicationEntry::forExecutable(*shipped, c.executable);
        ASSERT_TRUE(written) << c.executable;
        EXPECT_EQ(written->value("Exec"), c.exec);
        EXPECT_EQ(written->program(), c.executable);
        EXPECT_EQ(written->value("Comment"), shipped->value("Comment"));
    }
    EXPECT_FALSE(ApplicationEntry::forExecutable(DesktopEntry(), "/x"));
}

}  // namespace
}  // namespace kestrilo
