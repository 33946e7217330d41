/*
 * Builds zip archives in memory, writes them into a temporary update folder and checks what
 * UpdateService::unzip makes of them. A good archive has to become a staged app whose links, modes
 * and contents survive, while a bad one has to give the right error and exactly one log line. The
 * helpers agree on version 1.4.2 and on the archive's file name, so a test changes just the part
 * it is about. The bad archives sit in one table, each made by altering the good release. In these
 * tests the archive itself is gone after success and after refusal alike.
 */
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

// The version goes in as it stands, without XML escaping, so pass plain text. The executable named
// here has to match the file that release() puts in Contents/MacOS, or the good archive would fail
// as a bundle without its executable.
std::string infoPlist(std::string_view version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Kestrilo</string>"
           "<key>CFBundleShortVersionString</key><string>" +
           std::string(version) + "</string></dict></plist>\n";
}

// The archive a release holds: the app at its top, with its executable.
ZipWriter release(std::string_view version = "1.4.2") {
    // Entries are written in the order of the calls, five in all. The case with a cap of 6 entries
    // counts on that: two more files make 7.
    ZipWriter zip;
    zip.folder("Kestrilo.app/")
        .folder("Kestrilo.app/Contents/")
        .file("Kestrilo.app/Contents/Info.plist", infoPlist(version))
        .folder("Kestrilo.app/Contents/MacOS/")
        .file("Kestrilo.app/Contents/MacOS/Kestrilo", "#!/bin/sh\nexit 0\n", 0755);
    return zip;
}

// Agrees with release() and archive(): the version is the one in the default Info.plist and also
// names the folder "staging-1.4.2", and the file is the one archive() writes.
UpdateManifest manifest() {
    UpdateManifest m;
    m.platform = "mac";
    m.version = "1.4.2";
    m.file = "Kestrilo-1.4.2-mac.zip";
    return m;
}

class UpdateUnzip : public ::testing::Test {
protected:
    // Declared before the members that build their paths from it.
    TemporaryFolder root;
    ScopedEnvironment data{"KESTRILO_DATA", (root / "data").string()};
    fs::path updates = root / "updates";

    fs::path archive(const std::string& bytes) {
        // Made on each call, because the table test removes the whole folder between cases.
        fs::create_directories(updates);
        const fs::path path = updates / "Kestrilo-1.4.2-mac.zip";
        testing::writeFile(path, bytes);
        return path;
    }
    std::vector<std::string> log() { return testing::diagMessages(root / "data"); }
};

TEST_F(UpdateUnzip, AGoodArchiveGivesTheStagedAppAndLeavesNoArchive) {
    auto zip = release();
    // A framework as bundles have them: links inside the tree, one through
    // another, each written before what it leads to.
    const std::string framework = "Kestrilo.app/Contents/Frameworks/Probe.framework/";
    // Probe leads to Versions/Current/Probe and Current leads to A, so reading Probe ends at
    // Versions/A/Probe. Neither target exists yet when its link is written, which means links can
    // be judged only once the whole tree is there.
    zip.link(framework + "Probe", "Versions/Current/Probe")
        .link(framework + "Versions/Current", "A")
        .deflated(framework + "Versions/A/Probe", std::string(100000, 'p'))
        .link("Kestrilo.app/Contents/Current", "MacOS")
        .file("Kestrilo.app/./Contents//Resources/notes.txt", "dotted name");
    const fs::path path = archive(zip.bytes());
    const auto staged = UpdateService::unzip(path, manifest(), {});
    // Shows the last log line on failure, which gives the reason for a refusal that the error
    // alone does not tell.
    ASSERT_TRUE(staged.has_value()) << (log().empty() ? "" : log().back());
    const fs::path app = staged->app;
    EXPECT_EQ(app, updates / "staging-1.4.2" / "Kestrilo.app");
    // Nothing has touched the app since it was staged, so the comparison must find no change, even
    // with links in the tree.
    EXPECT_EQ(StagedApp::changedSince(*staged), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(app / "Contents/MacOS/Kestrilo"));
    // The mode 0755 given in the archive has to reach the disk; without the execute bit the new
    // app could not be started.
    EXPECT_NE(fs::status(app / "Contents/MacOS/Kestrilo").permissions() & fs::perms::owner_exec, fs::perms::none);
    // Reads through both links, and the 100000 bytes also show that a deflated entry comes out
    // whole.
    EXPECT_EQ(testing::readFile(app / "Contents/Frameworks/Probe.framework/Probe"), std::string(100000, 'p'));
    EXPECT_TRUE(fs::is_symlink(app / "Contents/Current"));
    // The entry was named "Kestrilo.app/./Contents//Resources/notes.txt"; the dot and the doubled
    // slash are dropped, and the missing Resources folder is made on the way.
    EXPECT_EQ(testing::readFile(app / "Contents/Resources/notes.txt"), "dotted name");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(log().empty());
}

TEST_F(UpdateUnzip, HostileArchivesAreRefusedBeforeAnythingIsTrusted) {
    struct Case {
        const char* name;
        // Gets the finished good release and may add entries to it or replace it altogether.
        std::function<void(ZipWriter&)> change;
        UpdateError error;
        std::string line;  // the log line, or its start when it ends in "..."
        // A case that gives none runs under the default limits; those that do give the most bytes
        // unpacked first, then the most entries.
        UpdateService::UnpackLimits limits{};
    };
    // Needed where a log line quotes the full path of a link.
    const std::string staging = (updates / "staging-1.4.2").string();
    // A folder beside the update folder that no archive may write into.
    const fs::path outside = root / "outside";
    // Has to exist: otherwise links to it would merely dangle, and the check for emptiness after
    // each case would throw.
    fs::create_directories(outside);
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
        {"a link of the archive over a folder it wrote into",
         [](auto& z) {
             // The file comes first, so "out" is already a folder when the link of the same name
             // arrives. The next case has the opposite order and is refused for another reason.
             z.file("Kestrilo.app/out/evil", "x");
             z.link("Kestrilo.app/out", "/tmp");
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/out\" over another entry"},
        {"a file written through a link out of the tree",
         [&](auto& z) {
             // The link comes first, so the file's parent is a link by the time the file is
             // written. Following it would put "evil" into `outside`.
             z.link("Kestrilo.app/out", outside.string());
             z.file("Kestrilo.app/out/evil", "x");
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/out/evil\" below a link"},
        {"a file written through a link to a folder of the tree",
         [](auto& z) {
             // The target lies inside the app, yet the file is refused all the same: what counts
             // is that a link is on the way, not where it leads.
             z.link("Kestrilo.app/Current", "Contents/MacOS");
             z.file("Kestrilo.app/Current/Kestrilo2", "x");
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/Current/Kestrilo2\" below a link"},
        {"a . component on the way through a link",
         [&](auto& z) {
             // The dot must not hide the link. A check that compared the parent "Kestrilo.app/./l"
             // with the known link "Kestrilo.app/l" as plain text would miss it. The log still
             // quotes the name as the archive has it.
             z.link("Kestrilo.app/l", outside.string());
             z.file("Kestrilo.app/./l/pwned", "x");
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/./l/pwned\" below a link"},
        {"a .. component that stays inside by its text", [](auto& z) { z.file("Kestrilo.app/Contents/../x", "x"); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, the name \"Kestrilo.app/Contents/../x\""},
        {"a name twice, once with a . component",
         [](auto& z) { z.file("Kestrilo.app/Contents/./Info.plist", infoPlist("1.4.2")); }, UpdateError::unzipFailed(),
         "update: BAD ARCHIVE, the name \"Kestrilo.app/Contents/./Info.plist\" twice"},
        {"a zip bomb past the cap", [](auto& z) { z.file("Kestrilo.app/zeros", std::string(300000, '\0')); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, more than 262144 bytes unpacked", {262144, 100000}},
        {"the total past the cap, each entry within it",
         [](auto& z) {
             // Two entries make 200000 bytes and still fit under 262144; the third brings the sum
             // to 300000, so the cap has to be kept over the whole archive and not for each entry.
             for (const char* name : {"Kestrilo.app/a", "Kestrilo.app/b", "Kestrilo.app/c"})
                 z.deflated(name, std::string(100000, 'z'));
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, more than 262144 bytes unpacked", {262144, 100000}},
        {"entries inflating past what they announce",
         [](auto& z) {
             // Three entries announcing 1000 bytes each, well within the cap,
             // that inflate to 8 MiB each.
             for (const char* name : {"Kestrilo.app/a", "Kestrilo.app/b", "Kestrilo.app/c"})
                 z.deflated(name, std::string(8u << 20, '\0'), 1000u);
         },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, \"Kestrilo.app/a\" larger than the 1000 bytes it announced"},
        {"too many entries", [](auto& z) { z.file("Kestrilo.app/a", "a").file("Kestrilo.app/b", "b"); },
         UpdateError::unzipFailed(), "update: BAD ARCHIVE, more than 6 entries", {1u << 20, 6}},
        {"a link out of the tree", [](auto& z) { z.link("Kestrilo.app/Contents/Resources", "../../../.."); },
         UpdateError::badBundle(), "update: BAD BUNDLE, a link out of the tree ..."},
        {"a chain of links out of the tree, each harmless by its text",
         [](auto& z) {
             // x leads to Contents, m to the app, n beside the app.
             z.link("Kestrilo.app/Contents/Resources/x", "..");
             // By its text "x/.." is just Resources again. Followed on disk, x is Contents and its
             // parent is the app, so m is still inside.
             z.link("Kestrilo.app/Contents/Resources/m", "x/..");
             // With m at the app, its parent is the staging folder, which is outside. The log
             // names n alone, as x and m are allowed; only resolving each step on disk tells them
             // apart.
             z.link("Kestrilo.app/Contents/Resources/n", "m/..");
         },
         UpdateError::badBundle(),
         "update: BAD BUNDLE, a link out of the tree " + staging + "/Kestrilo.app/Contents/Resources/n -> m/.."},
        {"a link that leaves the app and comes back",
         [](auto& z) { z.link("Kestrilo.app/Contents/self", "../../Kestrilo.app/Contents"); }, UpdateError::badBundle(),
         "update: BAD BUNDLE, a link out of the tree " + staging + "/Kestrilo.app/Contents/self -> ../../Kestrilo.app/Contents"},
        {"a dangling link", [](auto& z) { z.link("Kestrilo.app/Contents/lib", "Frameworks/missing"); },
         UpdateError::badBundle(), "update: BAD BUNDLE, a dangling link " + staging + "/Kestrilo.app/Contents/lib -> Frameworks/missing"},
        {"a loop of links",
         [](auto& z) {
             // Each link leads to the other, so neither ever resolves. The expected line ends in
             // "...", which leaves open which of the two is named.
             z.link("Kestrilo.app/Contents/p", "q");
             z.link("Kestrilo.app/Contents/q", "p");
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, a loop of links ..."},
        {"no executable",
         [](auto& z) {
             // The parameter is a reference, so this assignment throws the good release away and
             // starts an archive that has an Info.plist but no file in Contents/MacOS.
             z = ZipWriter();
             z.folder("Kestrilo.app/").file("Kestrilo.app/Contents/Info.plist", infoPlist("1.4.2"));
         },
         UpdateError::badBundle(), "update: BAD BUNDLE, no executable at ..."},
        {"another version than the manifest's", [](auto& z) { z = release("1.4.1"); }, UpdateError::badBundle(),
         "update: BAD BUNDLE, version 1.4.1, not 1.4.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an update folder and without a log, so a staging folder left by
        // one case cannot make the next fail for want of a fresh one, and the count of log lines
        // is that of this case.
        fs::remove_all(updates);
        fs::remove(root / "data" / "diag.log");
        ZipWriter zip = release();
        // Applied after the good entries are in, so an added duplicate is the second of its name
        // and the release itself is sound.
        c.change(zip);
        const fs::path path = archive(zip.bytes());
        const auto staged = UpdateService::unzip(path, manifest(), c.limits);
        // Ends the test here if an archive was accepted, since there would be no error to read
        // below.
        ASSERT_FALSE(staged.has_value());
        EXPECT_EQ(staged.error(), c.error);
        const auto lines = log();
        // One line exactly: a refusal is logged once, and unpacking stops at the first reason.
        // Fatal as well, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines.back());
        // The three dots are cut off and the rest is compared as a prefix, so "a loop of links
        // ..." accepts whatever path follows.
        if (c.line.ends_with("..."))
            EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 3))) << lines[0];
        else
            EXPECT_EQ(lines[0], c.line);
        EXPECT_FALSE(fs::exists(path));
        // Where the absolute name would land if it were taken literally.
        EXPECT_FALSE(fs::exists("/tmp/escaped"));
        // Where "Kestrilo.app/out/evil" would land if "out" had become the link to /tmp.
        EXPECT_FALSE(fs::exists("/tmp/evil"));
        EXPECT_FALSE(fs::exists(updates.parent_path() / "escaped"));
        // Guards the cases that link to this folder and then write below the link.
        EXPECT_TRUE(fs::is_empty(outside));
        // A refusal of either kind leaves nothing of the release in the update folder.
        EXPECT_TRUE(fs::is_empty(updates));
    }
}

TEST_F(UpdateUnzip, NeedsAFreshStagingFolder) {
    // An app left from an earlier run of the same version, with a file the new
    // archive does not have: the new one is never unpacked over it.
    testing::writeFile(updates / "staging-1.4.2" / "Kestrilo.app" / "Contents" / "stale", "old");
    // Goes into the same update folder, beside the old staging folder, and is a good archive, so
    // the folder is the only possible cause of the failure.
    const fs::path path = archive(release().bytes());
    const auto staged = UpdateService::unzip(path, manifest(), {});
    ASSERT_FALSE(staged.has_value());
    // Not unzipFailed: the archive is not to blame when the folder cannot be made fresh.
    EXPECT_EQ(staged.error(), UpdateError::downloadFailed());
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("update: no fresh staging folder ")) << lines[0];
}

TEST_F(UpdateUnzip, AnArchiveThatIsNoZipFailsAndIsDeleted) {
    // Begins with the signature of a zip entry but has no directory of entries after it, so
    // looking at the first bytes would not be enough to tell.
    const fs::path path = archive("PK\x03\x04 not really");
    const auto staged = UpdateService::unzip(path, manifest(), {});
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error(), UpdateError::unzipFailed());
    EXPECT_EQ(log(), std::vector<std::string>{"update: BAD ARCHIVE, not a zip archive"});
    // A file that cannot even be read as a zip is deleted like a refused one.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kestrilo
