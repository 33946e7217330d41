/*
 * Works out where a page path is read from, and copies into the data folder the photos it does not
 * hold yet. migrate lists both folders, lets migration choose the names, and copies them one by
 * one. source decides from the path text alone and does not look at the disk, so a dataFolder
 * answer does not mean that the file exists. No state is kept here: the data folder's own listing
 * decides what is still to be copied.
 */
#include "core/shell/ProductPhotos.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "core/store/Diag.h"
#include "core/store/FileSystem.h"

namespace kestrilo::ProductPhotos {

namespace {

constexpr std::string_view extension = ".png";

// A folder that is missing or cannot be opened gives an empty list: for the app's folder that
// means nothing to copy, for the data folder that every photo is missing. An error part-way ends
// the listing with the names read so far.
std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return names;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Copies `from` to `to` through a temporary file in the target folder and one
// rename, so `to` either does not exist or is whole.
FileSystem::FileResult<> copyWhole(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto bytes = KESTRILO_TRY(FileSystem::readFile(from));
    return FileSystem::writeAtomically(to, bytes);
}

}  // namespace

bool isPhotoName(std::string_view name) {
    // The size test refuses a bare ".png", whose stem would be empty and would pass all_of.
    // "mouse-3.png" is accepted; "Mouse.png" and "a.b.png" are not.
    if (name.size() <= extension.size() || !name.ends_with(extension)) return false;
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    return std::all_of(stem.begin(), stem.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Source source(std::string_view relativePath, const std::filesystem::path& dataDirectory) {
    if (!relativePath.starts_with(pagePrefix)) return Source::wwwroot();
    const std::string_view name = relativePath.substr(pagePrefix.size());
    // With no slash or dot allowed in the stem, the joined path cannot leave the photos folder.
    if (!isPhotoName(name)) return Source::notFound();
    return Source::dataFolder(dataDirectory / folderName / std::string(name));
}

std::vector<std::string> migration(const std::vector<std::string>& appNames,
                                   const std::vector<std::string>& presentNames) {
    const std::set<std::string, std::less<>> present(presentNames.begin(), presentNames.end());
    std::vector<std::string> out;
    for (const std::string& name : appNames) {
        if (name.ends_with(extension) && !present.contains(name)) out.push_back(name);
    }
    // unique drops only neighbouring duplicates, so the sort has to come first. App names b.png,
    // a.png, b.png, x.txt with a.png present give just b.png.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void migrate(const std::filesystem::path& wwwroot, const std::filesystem::path& dataDirectory) {
    const std::filesystem::path from = wwwroot / "assets" / "photos";
    const std::filesystem::path to = dataDirectory / folderName;
    const std::vector<std::string> names = migration(entryNames(from), entryNames(to));
    if (names.empty()) return;
    if (auto made = FileSystem::createDirectories(to); !made) {
        Diag::log([&] { return fmt::format("photos: COPY FAILED {}", made.error().message); });
        return;
    }
    std::size_t copied = 0;
    for (const std::string& name : names) {
        if (auto done = copyWhole(from / name, to / name); !done) {
            Diag::log([&] { return fmt::format("photos: COPY FAILED {}: {}", name, done.error().message); });
            // A failed photo does not stop the others; its name stays absent from the data folder,
            // so a later call picks it again.
            continue;
        }
        ++copied;
    }
    Diag::log([&] { return fmt::format("photos: copied {} of {} to {}", copied, names.size(), to.string()); });
}

}  // namespace kestrilo::ProductPhotos
