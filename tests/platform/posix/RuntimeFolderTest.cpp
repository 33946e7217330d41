/*
 * Checks on the real file system which folders are accepted as a private runtime folder. The tests
 * lay out a folder or its parent in a fresh temporary root, call prepare, and then look either at
 * the folder that results or at the text of the refusal. Where the folder lies by default is
 * tested apart, through environment variables alone. The ownership test needs root, because it
 * gives folders away with chown.
 */
#include "platform/posix/RuntimeFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::testing {
namespace {

// One state of the place before prepare runs. reason is looked for only in a refusal, so rows that
// are accepted leave it empty.
struct FolderCase {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> make;  // what lies at the folder's place
    bool accepted;
    const char* reason;  // part of the refusal
};

TEST(RuntimeFolder, IsMadeOwnerOnlyAndRefusedWhenAnyoneElseCouldReachIt) {
    // The mode cases call chmod after mkdir because mkdir's mode is cut by the umask: under a
    // umask of 077 a request for 0750 would give 0700, and the case would then test a good folder.
    const std::vector<FolderCase> cases = {
        {"missing", [](const auto&) {}, true, ""},
        {"ours, 0700", [](const auto& f) { ::mkdir(f.c_str(), 0700); }, true, ""},
        {"open to the group", [](const auto& f) { ::mkdir(f.c_str(), 0700), ::chmod(f.c_str(), 0750); }, false, "mode 0750"},
        {"sticky", [](const auto& f) { ::mkdir(f.c_str(), 0700), ::chmod(f.c_str(), 01700); }, false, "mode 1700"},
        {"a link to a good folder",
         [](const auto& f) {
             ::mkdir((f.string() + "-real").c_str(), 0700);
             // The target is ours and 0700, so the link itself is all that can be refused.
             std::filesystem::create_directory_symlink(f.string() + "-real", f);
         },
         false, "is a link"},
        {"a file", [](const auto& f) { writeFile(f, "x"); }, false, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder root;
        const auto folder = root.path() / "kestrilo";
        c.make(folder);
        auto prepared = platform::RuntimeFolder::prepare(folder);
        // An accepted result holds no error, so the message is read only on a refusal.
        EXPECT_EQ(prepared.has_value(), c.accepted) << (prepared ? "" : prepared.error().message);
        if (!prepared) {
            EXPECT_NE(prepared.error().message.find(c.reason), std::string::npos) << prepared.error().message;
            continue;
        }
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so a folder of mode
        // 01700 would fail here, not pass as 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

// Another user who owns the folder, or the folder that holds it (and so may
// rename it away and put their own in its place, whatever the modes say).
TEST(RuntimeFolder, AnotherUsersFolderOrOneInAFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    struct Case {
        const char* what;
        bool parentTheirs;
        bool folderTheirs;
    };
    for (const auto& c : {Case{"the folder theirs", false, true}, Case{"the folder that holds it theirs", true, false},
                          Case{"both theirs", true, true}}) {
        SCOPED_TRACE(c.what);
        TemporaryFolder root;
        const auto parent = root.path() / "cache";
        const auto folder = parent / "kestrilo-runtime";
        // Nobody but its owner can write to a parent of 0755, which leaves ownership as the only
        // ground for refusal.
        ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (c.folderTheirs) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        if (c.parentTheirs) ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
        auto prepared = platform::RuntimeFolder::prepare(folder);
        ASSERT_FALSE(prepared);
        // The folder the reason is about is named.
        const std::string reason = c.parentTheirs
                                       ? parent.string() + ", which holds " + folder.string() + ", belongs to user 65534"
                                       : folder.string() + " belongs to user 65534";
        // When both belong to the other user, the parent's text is expected: the holding folder is
        // reported ahead of the folder itself.
        EXPECT_NE(prepared.error().message.find(reason), std::string::npos) << prepared.error().message;
    }
}

// Never a fixed name in a folder that other users can write to, where any
// of them could make it first: the session's own folder, else the user's cache.
TEST(RuntimeFolder, LiesInTheSessionsRuntimeFolderOrInTheUsersCacheFolder) {
    // TMPDIR is set although no expected path uses it: a location that fell back to it would show
    // up as /var/tmp.
    ScopedEnvironment temp("TMPDIR", "/var/tmp");
    ScopedEnvironment home("HOME", "/home/u");
    ScopedEnvironment cache("XDG_CACHE_HOME", "/home/u/cached");
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(platform::RuntimeFolder::location(), "/run/user/1000/kestrilo");
    // A relative path counts as no setting, so the answer moves on to the cache folder, and the
    // last name changes from kestrilo to kestrilo-runtime.
    ScopedEnvironment relative("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(platform::RuntimeFolder::location(), "/home/u/cached/kestrilo-runtime");
    ScopedEnvironment relativeCache("XDG_CACHE_HOME", "cached");
    EXPECT_EQ(platform::RuntimeFolder::location(), "/home/u/.cache/kestrilo-runtime");
}

TEST(RuntimeFolder, IsMadeInTheUsersCacheFolderMadeOwnerOnlyWhenMissing) {
    TemporaryFolder root;
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "");
    // The cache folder does not exist yet, so prepare has to make two levels, and both are checked
    // below.
    ScopedEnvironment cache("XDG_CACHE_HOME", (root / "cache").string());
    auto prepared = platform::RuntimeFolder::prepare();
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(*prepared, root / "cache" / "kestrilo-runtime");
    for (const auto& folder : {root / "cache", root / "cache" / "kestrilo-runtime"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

TEST(RuntimeFolder, OneInAFolderOthersCanWriteToIsRefusedAndNotMade) {
    // The sticky bit of 01777 does not excuse a shared folder, and write access for the group
    // alone, as in 0770, is already too much.
    for (const mode_t open : {01777u, 0777u, 0770u}) {
        SCOPED_TRACE(open);
        TemporaryFolder root;
        const auto shared = root / "shared";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), open), 0);
        auto prepared = platform::RuntimeFolder::prepare(shared / "kestrilo");
        ASSERT_FALSE(prepared);
        EXPECT_NE(prepared.error().message.find("is writable by other users"), std::string::npos)
            << prepared.error().message;
        // symlink_status does not follow links, so even a dangling link left at the place would
        // count as something made.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(shared / "kestrilo")));
    }
}

}  // namespace
}  // namespace kestrilo::testing
