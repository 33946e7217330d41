#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/PropertyValue.h"

namespace kestrilo::platform {

// An application bundle laid out as
//
//     <Name>.app/Contents/MacOS/<executable>
//     <Name>.app/Contents/Info.plist
//     <Name>.app/Contents/Resources/
//
// The main bundle is the one holding this process's executable (found from
// /proc/self/exe, links resolved); a program started outside a bundle has
// none. Values, safe on any thread.
class Bundle {
public:
    // The bundle of the running executable, or nothing when it does not lie
    // at Contents/MacOS/ of a folder whose name ends in ".app". Read once.
    static const std::optional<Bundle>& main();

    // The bundle holding `executable` (taken as given, not resolved).
    static std::optional<Bundle> containing(const std::filesystem::path& executable);

    // The bundle folder itself, ".app" included.
    const std::filesystem::path& path() const { return path_; }
    // CFBundleIdentifier when the information dictionary has it as text.
    std::optional<std::string> identifier() const { return string("CFBundleIdentifier"); }
    const std::filesystem::path& executableURL() const { return executable_; }
    // Contents/Resources, when it is a folder.
    std::optional<std::filesystem::path> resourceURL() const;

    // The top-level text, number and truth values of Contents/Info.plist
    // (XML or binary); empty when the file is missing or unreadable. Nested
    // arrays and dictionaries are left out.
    const std::map<std::string, PropertyValue>& infoDictionary() const { return info_; }
    std::optional<std::string> string(const std::string& key) const;

    // Reads the information dictionary of a property-list file.
    static std::map<std::string, PropertyValue> readInfo(const std::filesystem::path& plist);

private:
    Bundle(std::filesystem::path path, std::filesystem::path executable, std::map<std::string, PropertyValue> info)
        : path_(std::move(path)), executable_(std::move(executable)), info_(std::move(info)) {}

    std::filesystem::path path_;
    std::filesystem::path executable_;
    std::map<std::string, PropertyValue> info_;
};

}  // namespace kestrilo::platform
