#include "core/update/StagedApp.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/store/FileSystem.h"

namespace kestrilo::StagedApp {
namespace {

namespace fs = std::filesystem;

// `path` with "." and ".." taken away lexically; true when it stays at or
// below `root` (both absolute and normal).
bool within(const fs::path& root, const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    auto r = root.begin();
    auto p = normal.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == normal.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> treeProblem(const fs::path& root, const fs::path& app) {
    const fs::path base = root.lexically_normal();
    std::error_code error;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) return "cannot read " + root.string() + ": " + error.message();
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return "cannot read " + root.string() + ": " + error.message();
        const fs::path& path = walk->path();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return "cannot read " + path.string();
        if (info.st_mode & (S_ISUID | S_ISGID)) return "a setuid or setgid file " + path.string();
        if (S_ISLNK(info.st_mode)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(path, linkError);
            if (linkError) return "cannot read the link " + path.string();
            if (target.is_absolute() || !within(base, path.parent_path() / target))
                return "a link out of the tree " + path.string() + " -> " + target.string();
        } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            return "a special file " + path.string();
        }
    }
    const fs::path executable = app / "Contents" / "MacOS" / "Kestrilo";
    struct stat info {};
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return "no executable at " + executable.string();
    return std::nullopt;
}

std::optional<std::string> shortVersion(const fs::path& app) {
    const auto bytes = FileSystem::readFile(app / "Contents" / "Info.plist");
    if (!bytes || bytes->size() > (16u << 20)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    if (!root) return std::nullopt;
    const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t value = plist_dict_get_item(root, "CFBundleShortVersionString");
    if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(value, &text);
    if (!text) return std::nullopt;
    std::string version(text);
    std::free(text);
    return version;
}

}  // namespace kestrilo::StagedApp
