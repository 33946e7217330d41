/*
 * Finds installed games and works out the names to show and to match for them. scan turns the
 * known games' file names into a lookup table, walks the root folders with it, and then adds the
 * paths recorded in `gamePaths`, named by displayName. displayName and executableName each try a
 * bundle's property list first, then a desktop entry, then the file's own name. Unreadable folders
 * and files count as absent, so the next source is tried.
 */
#include "core/shell/GameCatalog.h"

#include <plist/plist.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "core/model/KnownGames.h"
#include "core/shell/DesktopEntry.h"
#include "core/text/Text.h"
#include "core/text/Utf8.h"

namespace kestrilo::GameCatalog {

namespace {

namespace fs = std::filesystem;

// An information dictionary is a few kilobytes; anything far larger is not
// one, and is not read into memory.
constexpr std::uintmax_t kInfoPlistLimit = 1 << 20;

// plist_t is itself a pointer to void, so the unique_ptr holds void and needs this deleter.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// The last path component, also of a path written with a trailing slash.
fs::path lastComponent(const fs::path& location) {
    // For "/x/Foo.app/" filename is empty, and the parent path "/x/Foo.app" supplies the name.
    fs::path name = location.filename();
    if (name.empty()) name = location.parent_path().filename();
    return name;
}

std::string lowercasedExtension(const fs::path& location) {
    std::string ext = lastComponent(location).extension().string();
    // Drops the dot, so callers compare with "app" and not ".app".
    if (!ext.empty()) ext.erase(0, 1);
    return text::lowercased(ext);
}

// The bundle's information dictionary, when the location is a folder with a
// readable property list whose top is a dictionary.
Plist infoDictionary(const fs::path& location) {
    std::error_code error;
    if (!fs::is_directory(location, error)) return nullptr;
    for (const fs::path& candidate : {location / "Contents" / "Info.plist", location / "Info.plist"}) {
        // A missing candidate sets `error`, which moves on to the other layout; the next call sets
        // it afresh.
        auto size = fs::file_size(candidate, error);
        if (error || size == 0 || size > kInfoPlistLimit) continue;
        std::ifstream in(candidate, std::ios::binary);
        if (!in) continue;
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        plist_t root = nullptr;
        // The format's own readers: plist_from_memory took a fourth argument in libplist 2.3.
        const auto length = static_cast<std::uint32_t>(data.size());
        if (plist_is_binary(data.data(), length)) plist_from_bin(data.data(), length, &root);
        else plist_from_xml(data.data(), length, &root);
        // Takes ownership before the type test, so a tree whose top is no dictionary is freed too.
        // After a failed parse the root is still null and the next candidate is tried.
        Plist owned(root);
        if (owned && plist_get_node_type(root) == PLIST_DICT) return owned;
    }
    return nullptr;
}

// Takes a null dictionary, so callers can pass infoDictionary's result unchecked. A missing key or
// a value of another type gives nothing.
std::optional<std::string> stringValue(const Plist& dictionary, const char* key) {
    if (!dictionary) return std::nullopt;
    plist_t node = plist_dict_get_item(static_cast<plist_t>(dictionary.get()), key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::string();
    std::string result = text::sanitizedUtf8(value);
    // The library hands out a copy of its own, which the caller must free; the node still belongs
    // to the dictionary.
    std::free(value);
    return result;
}

// A desktop entry is a few kilobytes too.
std::optional<DesktopEntry> desktopEntry(const fs::path& location) {
    if (lowercasedExtension(location) != "desktop") return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(location, error)) return std::nullopt;
    const auto size = fs::file_size(location, error);
    if (error || size == 0 || size > kInfoPlistLimit) return std::nullopt;
    std::ifstream in(location, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return DesktopEntry::parse(data);
}

// Both calls follow links, so a link to an executable file counts.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The state of one scan, shared by all its roots. A row is an index into KnownGames::entries().
struct Search {
    std::map<std::string, std::size_t> lookup;  // lower-cased file name -> row
    std::map<std::size_t, GameInfo> found;      // row -> the first copy found

    void examine(const fs::path& entry) {
        auto row = lookup.find(text::lowercased(entry.filename().string()));
        // The first copy found wins, so the order of the roots decides between several.
        if (row == lookup.end() || found.contains(row->second)) return;
        // A name alone is not enough: a folder or data file that happens to be called like a game
        // is passed over, unless it ends in ".app".
        if (lowercasedExtension(entry) != "app" && !isExecutableFile(entry)) return;
        const KnownGames::Entry& game = KnownGames::entries()[row->second];
        found.emplace(row->second, GameInfo{std::string(game.exe), std::string(game.title), entry.string(),
                                            std::nullopt, true});
    }

    // Depth-first, in the order the file system lists each folder.
    void walk(const fs::path& folder, int level) {
        std::error_code error;
        fs::directory_iterator it(folder, error);
        // A root that does not exist or cannot be read just adds nothing.
        if (error) return;
        for (const fs::directory_iterator end; it != end; it.increment(error)) {
            if (error) return;
            const fs::path& entry = it->path();
            const std::string name = entry.filename().string();
            if (name.empty() || name.front() == '.') continue;
            examine(entry);
            // Roots are walked at level 1, so entries are examined down to searchDepth levels
            // below a root. Bundles are not entered, which keeps the executables inside them from
            // being found on their own.
            if (level >= searchDepth || lowercasedExtension(entry) == "app") continue;
            std::error_code kind;
            // A linked folder is examined by name but not entered, so a link back to a parent
            // cannot repeat the walk.
            if (it->is_directory(kind) && !it->is_symlink(kind)) walk(entry, level + 1);
        }
    }
};

}  // namespace

std::vector<fs::path> defaultRoots(const fs::path& home) {
    return {"/Applications", home / "Applications", home / "Library/Application Support/Steam/steamapps/common"};
}

std::vector<GameInfo> scan(const std::vector<fs::path>& roots, const std::map<std::string, std::string>& gamePaths) {
    Search search;
    for (std::size_t row = 0; row < KnownGames::entries().size(); ++row) {
        // Several file names can lead to one row; when two rows share a name, the later row takes
        // it.
        for (std::string_view file : KnownGames::entries()[row].files) search.lookup[text::lowercased(file)] = row;
    }
    for (const fs::path& root : roots) search.walk(root, 1);

    std::vector<GameInfo> result;
    // `found` is sorted by row, so games come in the order of the known list, not in that of the
    // disk.
    for (auto& [row, game] : search.found) result.push_back(std::move(game));

    // std::map keeps its keys in byte order, which for UTF-8 is code-point order.
    for (const auto& [exe, path] : gamePaths) {
        std::error_code error;
        if (!fs::exists(path, error)) continue;
        bool listed = false;
        // Compares with the paths added by this loop as well: of "Quake.exe" and "quake.exe" only
        // the first is kept, as capitals sort before small letters.
        for (const GameInfo& game : result) listed = listed || text::equalsIgnoringCase(game.exe, exe);
        if (listed) continue;
        result.push_back(GameInfo{exe, displayName(path), path, std::nullopt, false});
    }
    return result;
}

std::string displayName(const fs::path& location) {
    Plist info = infoDictionary(location);
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        auto value = stringValue(info, key);
        // An empty name is treated like a missing one, so that the next key or source gets its
        // turn.
        if (value && !value->empty()) return *value;
    }
    if (auto entry = desktopEntry(location)) {
        auto name = entry->value("Name");
        if (name && !name->empty()) return text::sanitizedUtf8(*name);
    }
    const fs::path name = lastComponent(location);
    // Only a bundle loses its extension: "Foo.app" shows as "Foo", but "foo.bin" stays whole.
    if (lowercasedExtension(location) == "app") return name.stem().string();
    return name.string();
}

std::optional<std::string> bundleExecutable(const fs::path& location) {
    return stringValue(infoDictionary(location), "CFBundleExecutable");
}

std::optional<std::string> entryExecutable(const fs::path& location) {
    auto entry = desktopEntry(location);
    if (!entry) return std::nullopt;
    auto program = entry->program();
    if (!program) return std::nullopt;
    // "Exec" may hold a full path or a bare name; "/usr/bin/foo" and "foo" both give "foo".
    std::string name = lastComponent(*program).string();
    if (name.empty()) return std::nullopt;
    return text::sanitizedUtf8(name);
}

// Goes from the most explicit source to the least: what the bundle declares, what the desktop
// entry starts, the executable file itself, and last the bare name without its extension.
std::string executableName(const fs::path& location) {
    if (auto exe = bundleExecutable(location)) return *exe;
    if (auto exe = entryExecutable(location)) return *exe;
    if (isExecutableFile(location)) {
        // A running program's executable is the file itself, links resolved.
        std::error_code error;
        // A link "game" to "/opt/game/game-bin" gives "game-bin"; if the path cannot be resolved,
        // the link's own name serves.
        const fs::path real = fs::canonical(location, error);
        if (!error && !real.filename().empty()) return real.filename().string();
        return lastComponent(location).string();
    }
    return lastComponent(location).stem().string();
}

}  // namespace kestrilo::GameCatalog
