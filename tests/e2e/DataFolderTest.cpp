// The program's data folder against the other users of the machine: what it
// makes is the user's alone whatever the umask, and a folder that another
// user owns or can write to is refused by the program and the settings tool.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

// Whether the settings name the mice among the known ones: the program has
// taken its first list of them, and the batteries in it are in its statistics.
bool knowsMice(const fs::path& data) {
    const auto settings = nlohmann::json::parse(readFile(data / "settings.json").value_or(""), nullptr, false);
    const auto known = settings.is_object() ? settings.find("knownMice") : settings.end();
    return known != settings.end() && known->is_object() && !known->empty();
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every folder and file in `folder` (and itself) that the group or others may use.
std::map<std::string, mode_t> notOwnerOnly(const fs::path& folder) {
    std::map<std::string, mode_t> found;
    if ((modeOf(folder) & 077) != 0) found["."] = modeOf(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || entry.is_socket()) continue;  // a socket's own mode is 0600, set by its owner
        if (const auto mode = modeOf(entry.path()); (mode & 077) != 0)
            found[fs::relative(entry.path(), folder).string()] = mode;
    }
    return found;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

TEST(DataFolderOfTheProgram, ANewOneAndEverythingInItAreOwnerOnlyUnderAnOpenUmask) {
    const ScopedUmask shared(022);
    AppWorld world;
    const auto data = world.dataFolder();
    {
        AppProcess app(world, {"--background"});
        ASSERT_TRUE(app.awaitStarted());
        // Two saves of the settings (the second keeps the first as the previous copy).
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(simctl(app, {"chooseMenuItem", "title=Gestures on"}).exitCode, 0);
        EXPECT_TRUE(AppProcess::until([&] { return fs::exists(data / "settings.json.bak"); }));
        // The quit saves the statistics (the virtual mice's battery readings).
        EXPECT_TRUE(AppProcess::until([&] { return knowsMice(data); }));
        EXPECT_EQ(app.terminate(), 0);
    }
    EXPECT_EQ(notOwnerOnly(data), (std::map<std::string, mode_t>{}));

    // A new build keeps a copy of the settings in backups; a file left open
    // to others (here, by the test) is made owner-only at the start.
    fs::remove(data / "build.txt");
    writeFile(data / "build.txt", "19990101000000");
    ASSERT_EQ(modeOf(data / "build.txt"), 0644u);
    {
        AppProcess app(world, {"--background"});
        ASSERT_TRUE(app.awaitStarted());
        EXPECT_TRUE(app.logged("data: made 1 entry in " + data.string() + " owner-only"));
        EXPECT_EQ(app.terminate(), 0);
    }
    for (const auto* name : {"settings.json", "settings.json.bak", "build.txt", "diag.log", "stats.json", "backups"})
        EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_FALSE(fs::is_empty(data / "backups"));
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(notOwnerOnly(data), (std::map<std::string, mode_t>{}));
}

struct RefusedCase {
    const char* what;
    bool needsRoot;                                          // gives a folder to another user
    std::function<fs::path(const fs::path& root)> make;      // the data folder, after its setup
    const char* reason;
};

TEST(DataFolderOfTheProgram, AnotherUsersOrOneOthersCanWriteToIsRefusedByTheProgramAndTheTool) {
    const std::vector<RefusedCase> cases = {
        {"another user's, open to all, with their settings", true,
         [](const fs::path& r) {
             fs::create_directories(r / "theirs");
             ::chmod((r / "theirs").c_str(), 0777);
             writeFile(r / "theirs" / "settings.json", R"({"gestures":{}})");
             EXPECT_EQ(::chown((r / "theirs").c_str(), 65534, 65534), 0);
             EXPECT_EQ(::chown((r / "theirs" / "settings.json").c_str(), 65534, 65534), 0);
             return r / "theirs";
         },
         "belongs to user 65534"},
        {"a new one in a folder others can write to", false,
         [](const fs::path& r) {
             fs::create_directories(r / "shared");
             ::chmod((r / "shared").c_str(), 01777);
             return r / "shared" / "data";
         },
         "is writable by other users (mode 1777)"},
        {"a link", false,
         [](const fs::path& r) {
             fs::create_directories(r / "real");
             fs::create_directory_symlink(r / "real", r / "data");
             return r / "data";
         },
         "is a link"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && ::geteuid() != 0) continue;
        AppWorld world;
        const auto folder = row.make(world.root());
        const auto before = folderState(world.root());
        const std::string said = "the data folder " + folder.string();

        AppProcess program(world, {"--background"}, true, {{"KESTRILO_DATA", folder.string()}});
        EXPECT_EQ(program.waitForExit(), 1);
        const auto output = program.errorOutput();
        EXPECT_NE(output.find("Kestrilo: "), std::string::npos) << output;
        EXPECT_NE(output.find(said), std::string::npos) << output;
        EXPECT_NE(output.find(row.reason), std::string::npos) << output;

        const auto tool = runChild(KESTRILO_SETTINGS_TOOL, {}, {{"KESTRILO_DATA", folder.string()}, {"KESTRILO_DIAG", "1"}},
                                   ChildStreams::outputAndErrors);
        EXPECT_EQ(tool.exitCode, 1) << tool.output;
        EXPECT_NE(tool.output.find("kestrilo-settings: "), std::string::npos) << tool.output;
        EXPECT_NE(tool.output.find(said), std::string::npos) << tool.output;
        EXPECT_NE(tool.output.find(row.reason), std::string::npos) << tool.output;

        // Nothing read into, written or made, not even a log line.
        auto after = folderState(world.root());
        std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("stderr-"); });
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(folder / "diag.log"));
    }
}

TEST(DataFolderOfTheProgram, OneOfOursOpenToOthersIsMadeOwnerOnlyOnce) {
    AppWorld world;
    const auto folder = world.sandboxFolder();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const auto tool = runChild(KESTRILO_SETTINGS_TOOL, {}, {{"KESTRILO_DATA", folder.string()}, {"KESTRILO_DIAG", "1"}},
                               ChildStreams::outputAndErrors);
    EXPECT_EQ(tool.exitCode, 0) << tool.output;
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0755);

    AppProcess program(world, {"--background"}, true);
    ASSERT_TRUE(program.awaitStarted());
    EXPECT_EQ(modeOf(folder), 0700u);
    const auto made = "data: made " + folder.string() + " owner-only (it was ";
    const auto lines = program.log();
    EXPECT_EQ(std::ranges::count_if(lines, [&](const std::string& l) { return l.starts_with(made); }), 2) << made;
    EXPECT_TRUE(program.logged(made + "0755)"));
    EXPECT_EQ(program.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
