// kestrilo-settings: loads the settings of a data folder, repairs them, saves
// them back and shows the result; or parses key combinations.
//
//   kestrilo-settings                 load, normalize, save, print
//   kestrilo-settings --import FILE   take FILE as the new settings document
//   kestrilo-settings --combo TEXT... parse key combinations
//   kestrilo-settings --help          print the usage
//
// The data folder is $KESTRILO_DATA, else the user's own. A wrong command
// line prints the usage to the errors and exits 2; a data folder that is not
// the user's alone (DataFolder) is refused with status 1.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "core/model/KeyCombo.h"
#include "core/store/DataFolder.h"
#include "core/store/SettingsStore.h"

namespace {

using namespace kestrilo;

// The usage, with the data folder this run would use.
void printUsage(std::FILE* stream) {
    fmt::print(stream,
               "usage: kestrilo-settings [--import FILE | --combo TEXT... | --help]\n"
               "  (nothing)        load, repair and save the settings of the data folder, and print them\n"
               "  --import FILE    take the settings document in FILE as the new settings\n"
               "  --combo TEXT...  parse key combinations\n"
               "  --help           print this\n"
               "data folder: {} ($KESTRILO_DATA when set, else the user's own)\n",
               SettingsStore::dataDirectory().string());
}

int usageError() {
    printUsage(stderr);
    return 2;
}

int showCombos(int argc, char** argv) {
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string_view text = argv[i];
        auto combo = KeyCombo::parse(text);
        if (!combo) {
            fmt::print("{:<24} not a key combination\n", fmt::format("\"{}\"", text));
            ++failures;
            continue;
        }
        std::string key = combo->key.keyCode() ? fmt::format("key code {}", *combo->key.keyCode())
                                               : fmt::format("media key {}", rawValue(*combo->key.mediaKey()));
        fmt::print("{:<24} {:<20} {} flags 0x{:x}\n", fmt::format("\"{}\"", text), KeyCombo::canonical(text), key,
                   combo->eventFlags());
    }
    return failures == 0 ? 0 : 1;
}

// The document in FILE as settings, or nothing after a message.
std::optional<AppSettings> importedDocument(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fmt::print(stderr, "kestrilo-settings: cannot open {}\n", path);
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto settings = SettingsStore::decoder().decode<AppSettings>(text.str());
    if (!settings) {
        fmt::print(stderr, "kestrilo-settings: {} is not a settings document: {}\n", path, settings.error().message);
        return std::nullopt;
    }
    return SettingsStore::normalize(std::move(*settings));
}

// The whole content of a regular file (not a link to one), or nothing.
std::optional<std::string> fileText(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help") {
        printUsage(stdout);
        return 0;
    }
    if (command == "--combo") return argc > 2 ? showCombos(argc, argv) : usageError();

    const std::filesystem::path directory = SettingsStore::dataDirectory();
    std::optional<AppSettings> imported;
    if (command == "--import") {
        if (argc < 3) return usageError();
        imported = importedDocument(argv[2]);
        if (!imported) return 1;
    } else if (!command.empty()) {
        return usageError();
    }

    // The program's own check of its data folder: another user's folder, or
    // one others can write to, is not read or written. One that cannot be
    // made is left to the save, which says so.
    if (auto prepared = DataFolder::prepareAndLog(directory); !prepared && DataFolder::isRefusal(prepared.error())) {
        fmt::print(stderr, "kestrilo-settings: {}\n", prepared.error().message);
        return 1;
    }

    // As at start-up: a new build first keeps a copy of the settings it found.
    if (auto build = SettingsStore::buildId("/proc/self/exe"))
        SettingsStore::backupOnUpgrade(*build, directory, std::chrono::system_clock::now());
    // One save, so that the previous copy holds the settings as they were.
    // A file that already reads exactly as the repaired settings would be
    // written is left alone: the save would only copy it to the previous
    // copy and write it again, each made durable on the disk, which is most
    // of this program's time.
    const AppSettings settings = imported ? std::move(*imported) : SettingsStore::load(directory);
    auto text = SettingsStore::encoder().encode(settings);
    const bool unchanged = !imported && text && fileText(directory / SettingsStore::fileName) == *text;
    if (!unchanged) {
        if (auto saved = SettingsStore::save(settings, directory); !saved) {
            fmt::print(stderr, "kestrilo-settings: the settings were not saved: {}\n", saved.error().message);
            return 1;
        }
    }
    fmt::print("data folder: {}\n{}\n", directory.string(), text ? *text : text.error().message);
    return 0;
}
