/*
 * Judges an unpacked app on disk and reads the version it announces. One part pins identity: the
 * staging folder and the app are opened, their device and inode numbers recorded, and a later call
 * opens them again and compares. The other part walks the tree by path, checks modes and file
 * types, and hands links to a resolver that follows them one component at a time. The functions
 * share no state; what has to last between calls travels in the Staged value, and refusals come
 * back as a text that names the path.
 */
#include "core/update/StagedApp.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "core/store/Descriptor.h"
#include "core/store/FileSystem.h"

namespace kestrilo::StagedApp {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path before it gives up.
constexpr int maxHops = 40;

// Drops empty and "." components, so that the number of parts is the depth below the root, which
// the floor test in linkProblem counts on.
std::vector<fs::path> parts(const fs::path& relative) {
    std::vector<fs::path> out;
    for (const auto& part : relative)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// Where the link at `link` (below `root`) really leads, step by step as the
// kernel goes, following the links of the tree that it meets on the way; why
// that is not a place inside the tree, or nothing. A link inside the app may
// not leave the app even for a step: once the app is installed, what lies
// beside it is no longer this tree.
std::optional<std::string> linkProblem(const fs::path& root, const std::vector<fs::path>& app, const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    if (error) return "cannot read the link " + link.string();
    const std::string shown = link.string() + " -> " + target.string();
    // An absolute target is refused even if it points into the tree, since it would still name
    // this place once the app has moved.
    if (target.is_absolute()) return "a link out of the tree " + shown;

    // The folders from the root down to where the walk stands, never above
    // the floor.
    std::vector<fs::path> place = parts(link.lexically_relative(root).parent_path());
    // Compares component by component, not as text, so a folder whose name merely begins with the
    // app's name is not taken for the app.
    const bool inApp = place.size() >= app.size() && std::equal(app.begin(), app.end(), place.begin());
    // In the app folder "Kestrilo.app" the floor is 1: a link directly in it to "../x" starts at
    // depth 1 and is refused at once. Links beside the app may climb as far as the root, floor 0.
    const std::size_t floor = inApp ? app.size() : 0;
    std::deque<fs::path> ahead(target.begin(), target.end());
    int hops = 0;
    while (!ahead.empty()) {
        const fs::path part = ahead.front();
        ahead.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (place.size() <= floor) return "a link out of the tree " + shown;
            // Steps back from where the walk really stands. If x links to d/e, then "x/../y" leads
            // to d/y, which shortening the text to "y" would miss.
            place.pop_back();
            continue;
        }
        place.push_back(part);
        fs::path here = root;
        for (const auto& step : place) here /= step;
        struct stat info {};
        // lstat looks at the component itself, so a link met on the way is seen as a link and not
        // silently followed.
        if (::lstat(here.c_str(), &info) != 0) return "a dangling link " + shown;
        if (S_ISLNK(info.st_mode)) {
            // Ends a cycle such as a -> b -> a, which would otherwise refill `ahead` forever; the
            // 41st link is refused.
            if (++hops > maxHops) return "a loop of links " + shown;
            const fs::path next = fs::read_symlink(here, error);
            if (error) return "cannot read the link " + here.string();
            if (next.is_absolute()) return "a link out of the tree " + shown;
            // A link's target counts from the folder that holds the link, so the link's own name
            // is taken off and its target is walked before whatever was still ahead.
            place.pop_back();
            ahead.insert(ahead.begin(), next.begin(), next.end());
        } else if (!S_ISDIR(info.st_mode) && !ahead.empty()) {
            // Something that is no folder cannot have components after it; even "file/" ends here,
            // through its empty last component.
            return "a dangling link " + shown;
        }
    }
    return std::nullopt;
}

// The folder `name` in the folder open as `at` (or the path `name` when `at`
// is AT_FDCWD), opened without following a link, and what it is.
std::expected<struct stat, std::string> openFolder(int at, const fs::path& name, const fs::path& shown,
                                                   Descriptor& opened) {
    // O_NOFOLLOW guards only the last component of `name`; earlier ones are resolved as usual.
    // O_NONBLOCK keeps the open from waiting on a pipe. The descriptor goes to the caller, who can
    // open further names relative to it.
    opened =
        Descriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!opened.valid()) {
        // Saved first because fstatat may overwrite errno. The second look is only there to word
        // the message, since the open has already failed.
        const int reason = errno;
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            return std::unexpected(shown.string() + " is a link");
        if (reason == ENOTDIR) return std::unexpected(shown.string() + " is not a folder");
        return std::unexpected(shown.string() + " cannot be opened: " + std::strerror(reason));
    }
    // Asks the descriptor and not the path, so owner and identity are those of the folder that was
    // opened.
    if (::fstat(opened.get(), &info) != 0)
        return std::unexpected(shown.string() + " cannot be read: " + std::strerror(errno));
    if (info.st_uid != ::geteuid())
        return std::unexpected(shown.string() + " belongs to user " + std::to_string(info.st_uid));
    return info;
}

}  // namespace

std::expected<Staged, std::string> identify(const fs::path& app) {
    // `app` must not end in a slash: parent_path would then be the app itself and filename would
    // be empty.
    const fs::path staging = app.parent_path();
    Descriptor stagingFd(-1);
    const auto folder = openFolder(AT_FDCWD, staging, staging, stagingFd);
    if (!folder) return std::unexpected(folder.error());
    // Refuses any permission for group or others: 0700 passes, while 0750 leaves 050 and does not.
    if ((folder->st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder->st_mode & 07777));
        return std::unexpected(staging.string() + " is open to other users (mode " + mode + ")");
    }
    Descriptor appFd(-1);
    // Opened relative to the staging descriptor, so the app is looked up in the very folder just
    // checked, even if the staging path now names another.
    const auto bundle = openFolder(stagingFd.get(), app.filename(), app, appFd);
    if (!bundle) return std::unexpected(bundle.error());
    return Staged{app, {folder->st_dev, folder->st_ino}, {bundle->st_dev, bundle->st_ino}};
}

std::optional<std::string> changedSince(const Staged& staged) {
    // Runs the full check again, so a changed owner or mode is reported before the identities are
    // compared.
    const auto now = identify(staged.app);
    if (!now) return now.error();
    if (now->staging != staged.staging)
        return staged.app.parent_path().string() + " is not the folder that was checked";
    if (now->bundle != staged.bundle) return staged.app.string() + " is not the app that was checked";
    return std::nullopt;
}

std::optional<std::string> treeProblem(const fs::path& root, const fs::path& app) {
    // The app's place as components below the root, worked out once for all the links of the walk.
    const std::vector<fs::path> appPlace = parts(app.lexically_relative(root));
    std::error_code error;
    // Without the option to follow directory links, the walk does not descend through them; links
    // are judged by linkProblem instead.
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) return "cannot read " + root.string() + ": " + error.message();
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return "cannot read " + root.string() + ": " + error.message();
        const fs::path& path = walk->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return "cannot read " + path.string();
        // Tested before the file type, so a folder with the setgid bit is refused too.
        if (info.st_mode & (S_ISUID | S_ISGID)) return "a setuid or setgid file " + path.string();
        if (S_ISLNK(info.st_mode)) {
            if (auto problem = linkProblem(root, appPlace, path)) return problem;
        } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            return "a special file " + path.string();
        }
    }
    const fs::path executable = app / "Contents" / "MacOS" / "Kestrilo";
    struct stat info {};
    // lstat again, so a link at this place does not count as the executable, wherever it leads.
    // Only the owner's execute bit is asked for.
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return "no executable at " + executable.string();
    return std::nullopt;
}

std::optional<std::string> shortVersion(const fs::path& app) {
    const auto bytes = FileSystem::readFile(app / "Contents" / "Info.plist");
    // The limit of 16 MiB also keeps the length well within the 32 bits that libplist takes.
    if (!bytes || bytes->size() > (16u << 20)) return std::nullopt;
    plist_t root = nullptr;
    // The format's own readers: plist_from_memory took a fourth argument in libplist 2.3.
    const auto length = static_cast<uint32_t>(bytes->size());
    if (plist_is_binary(bytes->data(), length)) plist_from_bin(bytes->data(), length, &root);
    else plist_from_xml(bytes->data(), length, &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on every return below. `value` is borrowed from that tree and must not
    // be freed by itself.
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t value = plist_dict_get_item(root, "CFBundleShortVersionString");
    if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    // libplist hands out a copy of the string, which has to be released here.
    plist_get_string_val(value, &text);
    if (!text) return std::nullopt;
    std::string version(text);
    std::free(text);
    return version;
}

}  // namespace kestrilo::StagedApp
