// The data folder's checks before a program uses it, the stores writing
// owner-only whatever the umask, and the one program's lock on the folder.

#include "core/store/DataFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/stats/StatsStore.h"
#include "core/store/Diag.h"
#include "core/store/SettingsStore.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

extern char** environ;

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// What the program is started with in a shared session: others may read.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Every folder and file below `folder` (the folder itself included) with a
// mode that lets the group or others in, by path.
std::map<std::string, mode_t> notOwnerOnly(const fs::path& folder) {
    std::map<std::string, mode_t> found;
    if ((modeOf(folder) & 077) != 0) found[folder.string()] = modeOf(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink()) continue;
        if (const auto mode = modeOf(entry.path()); (mode & 077) != 0) found[entry.path().string()] = mode;
    }
    return found;
}

struct FolderCase {
    const char* what;
    bool needsRoot;                                                       // gives a folder away
    std::function<fs::path(const fs::path& root)> make;                   // the data folder's path, after its setup
    const char* refusal;                                                  // part of the message; "" when accepted
};

TEST(DataFolder, IsTheUsersAloneOrRefusedNamingTheFolderAndWhy) {
    const ScopedUmask shared(022);
    const std::vector<FolderCase> cases = {
        {"missing, in a folder of ours", false, [](const fs::path& r) { return r / "data"; }, ""},
        {"missing with missing parents", false, [](const fs::path& r) { return r / "a" / "b" / "data"; }, ""},
        {"ours and open to all", false,
         [](const fs::path& r) {
             fs::create_directories(r / "data");
             ::chmod((r / "data").c_str(), 0777);
             return r / "data";
         },
         ""},
        {"a link to a folder of ours", false,
         [](const fs::path& r) {
             fs::create_directories(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "data");
             return r / "data";
         },
         "is a link"},
        {"a file", false,
         [](const fs::path& r) {
             writeFile(r / "data", "x");
             return r / "data";
         },
         "is not a folder"},
        {"missing, in a folder others can write to", false,
         [](const fs::path& r) {
             fs::create_directories(r / "shared");
             ::chmod((r / "shared").c_str(), 01777);
             return r / "shared" / "data";
         },
         "is writable by other users (mode 1777)"},
        {"missing, with a missing parent in a folder others can write to", false,
         [](const fs::path& r) {
             fs::create_directories(r / "shared");
             ::chmod((r / "shared").c_str(), 0777);
             return r / "shared" / "mine" / "data";
         },
         "is writable by other users (mode 0777)"},
        {"missing, in a link", false,
         [](const fs::path& r) {
             fs::create_directories(r / "real");
             fs::create_directory_symlink(r / "real", r / "linked");
             return r / "linked" / "data";
         },
         "is a link"},
        {"another user's, open to all", true,
         [](const fs::path& r) {
             fs::create_directories(r / "data");
             ::chmod((r / "data").c_str(), 0777);
             writeFile(r / "data" / "settings.json", "{}");
             EXPECT_EQ(::chown((r / "data").c_str(), nobody, nobody), 0);
             return r / "data";
         },
         "belongs to user 65534"},
        {"another user's, owner-only", true,
         [](const fs::path& r) {
             fs::create_directories(r / "data");
             ::chmod((r / "data").c_str(), 0700);
             EXPECT_EQ(::chown((r / "data").c_str(), nobody, nobody), 0);
             return r / "data";
         },
         "belongs to user 65534"},
        {"missing, in another user's folder", true,
         [](const fs::path& r) {
             fs::create_directories(r / "theirs");
             EXPECT_EQ(::chown((r / "theirs").c_str(), nobody, nobody), 0);
             return r / "theirs" / "data";
         },
         "belongs to user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        TemporaryFolder root;
        const auto folder = c.make(root.path());
        const bool existed = fs::exists(fs::symlink_status(folder));
        const auto modeBefore = modeOf(folder);
        auto prepared = DataFolder::prepare(folder);
        if (*c.refusal) {
            ASSERT_FALSE(prepared) << "accepted";
            EXPECT_TRUE(DataFolder::isRefusal(prepared.error()));
            EXPECT_NE(prepared.error().message.find(c.refusal), std::string::npos) << prepared.error().message;
            EXPECT_NE(prepared.error().message.find(folder.string()), std::string::npos) << prepared.error().message;
            // Left as it was: nothing made, nothing changed.
            EXPECT_EQ(fs::exists(fs::symlink_status(folder)), existed);
            EXPECT_EQ(modeOf(folder), modeBefore);
            continue;
        }
        ASSERT_TRUE(prepared) << prepared.error().message;
        EXPECT_EQ(modeOf(folder), 0700u);
        // The parents it made are owner-only as well.
        for (auto at = folder.parent_path(); at != root.path(); at = at.parent_path()) EXPECT_EQ(modeOf(at), 0700u) << at;
        if (existed) {
            ASSERT_EQ(prepared->changes.size(), 1u);
            EXPECT_EQ(prepared->changes[0], "data: made " + folder.string() + " owner-only (it was 0777)");
        } else {
            EXPECT_TRUE(prepared->changes.empty());
        }
    }
}

TEST(DataFolder, OneThatCannotBeMadeIsAFailureOfTheSystemNotARefusal) {
    TemporaryFolder root;
    writeFile(root / "file", "in the way");
    auto prepared = DataFolder::prepare(root / "file" / "data");
    ASSERT_FALSE(prepared);
    EXPECT_FALSE(DataFolder::isRefusal(prepared.error()));
    EXPECT_EQ(prepared.error().code, ENOTDIR);
    EXPECT_NE(prepared.error().message.find((root / "file" / "data").string()), std::string::npos);
}

TEST(DataFolder, WhatAnEarlierReleaseLeftOpenIsMadeOwnerOnlyAndLoggedOnce) {
    TemporaryFolder root;
    const auto folder = root / "data";
    ScopedEnvironment data("KESTRILO_DATA", folder.string());
    fs::create_directories(folder / "backups");
    writeFile(folder / "settings.json", "{}");
    writeFile(folder / "diag.log", "10:00:00.000  earlier\n");
    writeFile(folder / "backups" / "settings-1-before-2.json", "{}");
    writeFile(folder / "photos" / "mouse.png", "png");
    writeFile(root / "outside.txt", "not ours to change");
    for (const auto& path : {folder, folder / "backups", folder / "photos"}) ::chmod(path.c_str(), 0755);
    for (const auto& path : {folder / "settings.json", folder / "diag.log", folder / "backups" / "settings-1-before-2.json",
                             folder / "photos" / "mouse.png", root / "outside.txt"})
        ::chmod(path.c_str(), 0644);
    ::chmod((folder / "photos" / "mouse.png").c_str(), 0444);
    fs::create_symlink(root / "outside.txt", folder / "linked.txt");

    ASSERT_TRUE(DataFolder::prepareAndLog(folder));
    EXPECT_EQ(notOwnerOnly(folder), (std::map<std::string, mode_t>{}));
    EXPECT_EQ(modeOf(folder / "settings.json"), 0600u);
    EXPECT_EQ(modeOf(folder / "photos" / "mouse.png"), 0400u);  // the owner's bits as they were
    EXPECT_EQ(modeOf(root / "outside.txt"), 0644u);             // a link is never followed
    ASSERT_TRUE(Diag::enabled());
    const auto log = readFile(folder / "diag.log").value_or("");
    EXPECT_NE(log.find("  data: made " + folder.string() + " owner-only (it was 0755)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  data: made 6 entries in " + folder.string() + " owner-only\n"), std::string::npos) << log;

    // Once: a second start finds nothing to change.
    auto again = DataFolder::prepare(folder);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->changes.empty());
}

TEST(DataFolder, EveryFileTheStoresWriteIsOwnerOnlyFromItsCreation) {
    const ScopedUmask shared(022);
    TemporaryFolder root;
    const auto folder = root / "new" / "data";
    ScopedEnvironment data("KESTRILO_DATA", folder.string());
    const auto now = std::chrono::system_clock::now();

    // The first writer of a missing folder makes it, the log first of all.
    Diag::log([] { return std::string("a line before anything else"); });
    ASSERT_TRUE(SettingsStore::save(SettingsStore::normalize(AppSettings()), folder));
    SettingsStore::backupOnUpgrade("20240101000000", folder, now);
    ASSERT_TRUE(SettingsStore::save(SettingsStore::normalize(AppSettings()), folder));  // the previous copy
    SettingsStore::backupOnUpgrade("20250101000000", folder, now);                     // a backup
    testing::writeFile(folder / "settings.json", "not settings");
    (void)SettingsStore::load(folder, now);  // its content kept in backups
    StatsStore stats(folder, Calendar::inCurrentZone());
    stats.recordBattery("MX Master 3S", 80, false, now);
    stats.save();

    for (const auto* name : {"settings.json", "settings.json.bak", "build.txt", "backups", "stats.json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "backups"), fs::directory_iterator()), 3);
    // What the test itself wrote is not the stores' doing.
    ::chmod((folder / "settings.json").c_str(), 0600);
    EXPECT_EQ(notOwnerOnly(root / "new"), (std::map<std::string, mode_t>{}));
}

TEST(DataFolderLock, OneHolderAtATimeWhichTheOthersCanName) {
    TemporaryFolder root;
    ASSERT_TRUE(DataFolder::prepare(root.path()));
    auto first = std::make_unique<DataFolderLock>(root.path());
    ASSERT_TRUE(first->tryTake());
    EXPECT_EQ(first->holder(), std::nullopt);
    EXPECT_EQ(modeOf(root / "instance.lock"), 0600u);

    DataFolderLock second(root.path());
    EXPECT_FALSE(second.tryTake());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), std::nullopt);
    EXPECT_EQ(second.holder(), ::getpid());

    // A program started while it is held does not keep it once its holder is gone.
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The child shares the lock's descriptor from the spawn until its exec
    // closes it, which can be a moment after posix_spawn has returned (the
    // parent goes on once the child's memory is its own): wait for that,
    // and for the child not to keep it.
    const auto childHasTheLock = [&] {
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
            std::error_code unreadable;
            if (fs::read_symlink(fd.path(), unreadable).filename() == "instance.lock") return true;
        }
        return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (childHasTheLock() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_FALSE(childHasTheLock()) << "the started program kept the lock's descriptor";
    first.reset();
    EXPECT_TRUE(second.tryTake());
    EXPECT_TRUE(second.held());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(DataFolderLock, AFolderItCannotOpenInIsNotTakenAndSaysWhy) {
    TemporaryFolder root;
    DataFolderLock lock(root / "missing");
    EXPECT_FALSE(lock.tryTake());
    ASSERT_TRUE(lock.error());
    EXPECT_NE(lock.error()->message.find("instance.lock"), std::string::npos) << lock.error()->message;
}

}  // namespace
}  // namespace kestrilo::testing
