#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "app/update/UpdateService.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ZipWriter.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::ZipWriter;

std::string infoPlist(std::string_view version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Kestrilo</string>"
           "<key>CFBundleShortVersionString</key><string>" +
           std::string(version) + "</string></dict></plist>\n";
}

// The archive a release holds: the app at its top, with its executable.
ZipWriter release(std::string_view version = "1.4.2") {
    ZipWriter zip;
    zip.folder("Kestrilo.app/")
        .folder("Kestrilo.app/Contents/")
        .file("Kestrilo.app/Contents/Info.plist", infoPlist(version))
        .folder("Kestrilo.app/Contents/MacOS/")
        .file("Kestrilo.app/Contents/MacOS/Kestrilo", "#!/bin/sh\nexit 0\n", 0755);
    return zip;
}

UpdateManifest manifest() {
    UpdateManifest m;
    m.platform = "mac";
    m.version = "1.4.2";
    m.file = "Kestrilo-1.4.2-mac.zip";
    return m;
}

class UpdateUnzip : public ::testing::Test {
protected:
    TemporaryFolder root;
    ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    fs::path updates = root / "updates";

    fs::path archive(const std::string& bytes) {
        fs::create_directories(updates);
        const fs::path path = updates / "Kestrilo-1.4.2-mac.zip";
        testing::writeFile(path, bytes);
        return path;
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

TEST_F(UpdateUnzip, AGoodArchiveGivesTheStagedAppAndLeavesNoArchive) {
    auto zip = release();
    zip.link("Kestrilo.app/Contents/Current", "MacOS");  // a link inside the tree is fine
    const fs::path path = archive(zip.bytes());
    const auto staged = UpdateService::unzip(path, manifest(), {});
    ASSERT_TRUE(staged.has_value()) << (log().empty() ? "" : log().back());
    EXPECT_EQ(*staged, updates / "staging-1.4.2" / "Kestrilo.app");
    EXPECT_TRUE(fs::is_regular_file(*staged / "Contents/MacOS/Kestrilo"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(log().empty());
}

TEST_F(UpdateUnzip, HostileArchivesAreRefusedBeforeAnythingIsTrusted) {
    struct Case {
        const char* name;
        std::function<void(ZipWriter&)> change;
        UpdateError error;
        std::string line;  // the log line, or its start when it ends in "..."
        UpdateService::UnpackLimits limits{};
    };
    const std::string staging = (updates / "staging-1.4.2").string();
    const Case cases[] = {
        {"a name with ..", [](auto& z) { z.file("Kestrilo.app/../../escaped", "x"); }, UpdateError::unzipFailed(),
         "update: BAD ARCHIVE, the name \"Kestrilo.app/../../escaped\""},
        {"an absolute name", [](auto& z) { z.file("/tmp/escaped", "x"); }, UpdateError::unzipFailed(),
         "update: BAD ARCHIVE, the name \"/tmp/escaped\""},
        {"a name twice", [](auto& z) { z.file("Kestrilo.app/Contents/MacOS/Kestrilo", "#!/bin/sh\nexit 1\n", 0755); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, the name \"Kestrilo.app/Contents/MacOS/Kestrilo\" twice"},
        {"a setuid file", [](auto& z) { z.file("Kestrilo.app/Contents/MacOS/helper", "x", 04755); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, a setuid or setgid file \"Kestrilo.app/Contents/MacOS/helper\""},
        {"a setgid file", [](auto& z) { z.file("Kestrilo.app/x", "x", 02755); }, UpdateError::unzipFailed(),
         "update: BAD ARCHIVE, a setuid or setgid file \"Kestrilo.app/x\""},
        {"a device", [](auto& z) { z.add({"Kestrilo.app/tty", "", S_IFCHR | 0666, std::nullopt}); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, a special file \"Kestrilo.app/tty\""},
        {"a file written through a link of the archive",
         [](auto& z) {
             z.file("Kestrilo.app/out/evil", "x");
             z.link("Kestrilo.app/out", "/tmp");
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/out/evil\" below a link"},
        {"a zip bomb past the cap", [](auto& z) { z.file("Kestrilo.app/zeros", std::string(300000, '\0')); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, more than 262144 bytes unpacked",
         {262144, 100000, std::chrono::milliseconds(120000)}},
        {"too many entries", [](auto& z) { z.file("Kestrilo.app/a", "a").file("Kestrilo.app/b", "b"); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, 7 entries", {1u << 20, 6, std::chrono::milliseconds(120000)}},
        {"a link out of the tree", [](auto& z) { z.link("Kestrilo.app/Contents/Resources", "../../../.."); },
         UpdateError::badBundle(), "update: BAD BUNDLE, a link out of the tree ..."},
        {"an absolute link", [](auto& z) { z.link("Kestrilo.app/Contents/home", "/home"); }, UpdateError::badBundle(),
         "update: BAD BUNDLE, a link out of the tree ..."},
        {"an executable that is a link out", [](auto& z) {
             z = ZipWriter();
             z.file("Kestrilo.app/Contents/Info.plist", infoPlist("1.4.2"));
             z.link("Kestrilo.app/Contents/MacOS/Kestrilo", "/bin/sh");
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, a link out of the tree ..."},
        {"no executable", [](auto& z) {
             z = ZipWriter();
             z.file("Kestrilo.app/Contents/Info.plist", infoPlist("1.4.2"));
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, no executable at " + staging + "/Kestrilo.app/Contents/MacOS/Kestrilo"},
        {"an executable that may not run", [](auto& z) {
             z = ZipWriter();
             z.file("Kestrilo.app/Contents/Info.plist", infoPlist("1.4.2"));
             z.file("Kestrilo.app/Contents/MacOS/Kestrilo", "x", 0644);
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, no executable at ..."},
        {"the app not at the top", [](auto& z) {
             z = ZipWriter();
             z.file("Release/Kestrilo.app/Contents/Info.plist", infoPlist("1.4.2"));
             z.file("Release/Kestrilo.app/Contents/MacOS/Kestrilo", "x", 0755);
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, no executable at ..."},
        {"another version", [](auto& z) {
             z = release("1.4.1");
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, version 1.4.1, not 1.4.2"},
        {"no version", [](auto& z) {
             z = ZipWriter();
             z.file("Kestrilo.app/Contents/Info.plist", "<plist><dict></dict></plist>");
             z.file("Kestrilo.app/Contents/MacOS/Kestrilo", "x", 0755);
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, version none, not 1.4.2"},
        {"a size that lies", [](auto& z) {
             z.add({"Kestrilo.app/big", std::string(5000, 'x'), S_IFREG | 0644, 10u});
         },
         UpdateError::unzipFailed(), "update: unzip exited ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(updates);
        fs::remove(root / "data" / "diag.log");
        ZipWriter zip = release();
        c.change(zip);
        const fs::path path = archive(zip.bytes());
        const auto staged = UpdateService::unzip(path, manifest(), c.limits);
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error(), c.error);
        const auto lines = log();
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines.back());
        if (c.line.ends_with("..."))
            EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines[0];
        else
            EXPECT_EQ(lines[0], c.line);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists("/tmp/escaped"));
        EXPECT_FALSE(fs::exists(updates.parent_path() / "escaped"));
    }
}

TEST_F(UpdateUnzip, NeedsAFreshStagingFolder) {
    // An app left from an earlier run of the same version, with a file the new
    // archive does not have: the new one is never unpacked over it.
    testing::writeFile(updates / "staging-1.4.2" / "Kestrilo.app" / "Contents" / "stale", "old");
    const fs::path path = archive(release().bytes());
    const auto staged = UpdateService::unzip(path, manifest(), {});
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), UpdateError::downloadFailed());
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("update: no fresh staging folder ")) << lines[0];
}

TEST_F(UpdateUnzip, AnArchiveThatIsNoZipFailsAndIsDeleted) {
    const fs::path path = archive("PK\x03\x04 not really");
    const auto staged = UpdateService::unzip(path, manifest(), {});
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), UpdateError::unzipFailed());
    EXPECT_EQ(log(), std::vector<std::string>{"update: BAD ARCHIVE, not a zip archive"});
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kestrilo
