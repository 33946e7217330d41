/*
 * Reads an application bundle's Info.plist into a map of plain values, and finds the bundle an
 * executable lies in by the shape of its path. The running program's own bundle is looked up
 * through /proc/self/exe and kept for the life of the process. Reading reports no error: a file
 * that is missing, too large or not a property list gives an empty map, so a bundle can exist with
 * no keys at all.
 */
#include "platform/Bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kestrilo::platform {

namespace {

// Property lists larger than this are not information dictionaries.
constexpr std::uintmax_t maxInfoSize = 1 << 20;

// Arrays, dictionaries, dates and data give nothing, and readInfo leaves their keys out.
std::optional<PropertyValue> scalar(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            char* text = nullptr;
            // libplist hands out a copy, which is freed once the string is made.
            plist_get_string_val(node, &text);
            if (!text) return std::nullopt;
            std::string value(text);
            std::free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Signed from here on: 2^64 - 1 becomes -1.
            return static_cast<std::int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::map<std::string, PropertyValue> Bundle::readInfo(const std::filesystem::path& file) {
    std::map<std::string, PropertyValue> info;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return info;
    const auto size = std::filesystem::file_size(file, error);
    // Checked before the file is read, so that a huge one is not loaded.
    if (error || size > maxInfoSize) return info;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return info;

    plist_t root = nullptr;
    // The format's own readers: plist_from_memory took a fourth argument in libplist 2.3.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // root stays null when the bytes cannot be parsed.
    if (plist_is_binary(bytes.data(), length)) plist_from_bin(bytes.data(), length, &root);
    else plist_from_xml(bytes.data(), length, &root);
    if (!root) return info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // A null key marks the end. The key is a copy to be freed here; the value still
            // belongs to root and goes with it.
            plist_dict_next_item(root, it, &key, &value);
            if (!key) break;
            if (auto v = scalar(value)) info.emplace(key, std::move(*v));
            std::free(key);
        }
        std::free(it);
    }
    plist_free(root);
    return info;
}

std::optional<Bundle> Bundle::containing(const std::filesystem::path& executable) {
    const auto macOS = executable.parent_path();
    const auto contents = macOS.parent_path();
    const auto bundle = contents.parent_path();
    // /opt/A.app/Contents/MacOS/a gives the bundle /opt/A.app. The names must match in case too.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return std::nullopt;
    return Bundle(bundle, executable, readInfo(contents / "Info.plist"));
}

const std::optional<Bundle>& Bundle::main() {
    // Worked out once, at the first call; other threads that call meanwhile wait for the result.
    static const std::optional<Bundle> bundle = [] () -> std::optional<Bundle> {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        return containing(self);
    }();
    return bundle;
}

std::optional<std::filesystem::path> Bundle::resourceURL() const {
    auto folder = path_ / "Contents" / "Resources";
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    return folder;
}

std::optional<std::string> Bundle::string(const std::string& key) const {
    auto found = info_.find(key);
    if (found == info_.end()) return std::nullopt;
    // A number or a boolean under the key counts as absent and is not turned into text.
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

}  // namespace kestrilo::platform
