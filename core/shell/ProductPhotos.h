#pragma once
// Where the settings page's product photos come from. The app ships them in
// its page folder under "assets/photos"; at start-up they are copied into the
// data folder's "photos", and a photo is served from there first, so that a
// photo placed in the data folder wins over the app's own.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo::ProductPhotos {

inline constexpr std::string_view folderName = "photos";
// The page asks for a photo as this prefix and a file name.
inline constexpr std::string_view pagePrefix = "assets/photos/";

// Where one page path is read from.
struct Source {
    enum class Kind { dataFolder, wwwroot, notFound };
    Kind kind = Kind::wwwroot;
    std::filesystem::path file;  // only for dataFolder

    static Source dataFolder(std::filesystem::path file) { return {Kind::dataFolder, std::move(file)}; }
    static Source wwwroot() { return {Kind::wwwroot, {}}; }
    static Source notFound() { return {Kind::notFound, {}}; }
    friend bool operator==(const Source&, const Source&) = default;
};

// A photo's file name: lower-case a-z, digits and hyphens, then ".png".
[[nodiscard]] bool isPhotoName(std::string_view name);

// `relativePath` is relative to the page folder. Paths outside
// "assets/photos/" come from the page folder; a photo name there comes from
// the data folder's photos; anything else under it is refused.
[[nodiscard]] Source source(std::string_view relativePath, const std::filesystem::path& dataDirectory);

// The app's photo names (".png", case-sensitive) that the data folder does
// not hold yet, in ascending order.
[[nodiscard]] std::vector<std::string> migration(const std::vector<std::string>& appNames,
                                                 const std::vector<std::string>& presentNames);

// Copies the missing photos from `wwwroot`/assets/photos into the data
// folder's photos. Each copy goes to a temporary name beside its target and
// is renamed into place, so a copy cut short never leaves a broken photo that
// later starts would keep. Never fails its caller; failures are logged.
void migrate(const std::filesystem::path& wwwroot, const std::filesystem::path& dataDirectory);

}  // namespace kestrilo::ProductPhotos
