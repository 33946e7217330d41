// kestrilo-settings: loads the settings of a data folder, repairs them, saves
// them back and shows the result; or parses key combinations.
//
//   kestrilo-settings                 load, normalize, save, print
//   kestrilo-settings --import FILE   take FILE as the new settings document
//   kestrilo-settings --combo TEXT... parse key combinations
//   kestrilo-settings --help          print the usage
//
// The data folder is $KESTRILO_DATA, else the user's own. A wrong command
// line prints the usage to the errors and exits 2 (OptionParser); a data
// folder that is not the user's alone (DataFolder) is refused with status 1,
// as is a text that is not a key combination.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/KeyCombo.h"
#include "core/shell/OptionParser.h"
#include "core/store/DataFolder.h"
#include "core/store/SettingsStore.h"

namespace {

using namespace kestrilo;

const OptionParser& parser() {
    static const OptionParser parser(
        "kestrilo-settings", {"[--import FILE | --combo TEXT...]"},
        {{"import", "FILE", "take the settings document in FILE as the new settings"},
         {"combo", "", "parse the key combinations TEXT..."}},
        fmt::format("  (nothing)  load, repair and save the settings of the data folder, and print them\n"
                    "data folder: {} ($KESTRILO_DATA when set, else the user's own)",
                    SettingsStore::dataDirectory().string()));
    return parser;
}

// Each text as a key combination on the output; one that is not, on the errors.
int showCombos(const std::vector<std::string>& texts) {
    int failures = 0;
    for (const std::string& text : texts) {
        auto combo = KeyCombo::parse(text);
        if (!combo) {
            fmt::print(stderr, "kestrilo-settings: \"{}\" is not a key combination\n", text);
            ++failures;
            continue;
        }
        std::string key = combo->key.keyCode() ? fmt::format("key code {}", *combo->key.keyCode())
                                               : fmt::format("media key {}", rawValue(*combo->key.mediaKey()));
        fmt::print("{:<24} {:<20} {} flags 0x{:x}\n", fmt::format("\"{}\"", text), KeyCombo::canonical(text), key,
                   combo->eventFlags());
    }
    return failures == 0 ? 0 : OptionParser::failureStatus;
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
    const auto parsed = parser().parse(argc, argv);
    if (!parsed) return parsed.error();
    if (parsed->has("combo")) {
        if (parsed->has("import")) return parser().usageError("--combo and --import exclude each other");
        if (parsed->operands.empty()) return parser().usageError("--combo needs a TEXT");
        return showCombos(parsed->operands);
    }
    if (!parsed->operands.empty()) return parser().usageError("unexpected argument " + parsed->operands.front());

    const std::filesystem::path directory = SettingsStore::dataDirectory();
    std::optional<AppSettings> imported;
    if (auto file = parsed->value("import")) {
        imported = importedDocument(file->c_str());
        if (!imported) return 1;
    }

    // The program's own check of its data folder: another user's folder, or
    // one others can write to, is not read or written. One that cannot be
    // made is left to the save, which says so.
    if (auto prepared = DataFolder::prepareAndLog(directory); !prepared && DataFolder::isRefusal(prepared.error())) {
        return parser().failure(prepared.error().message);
    }

    // As at start-up: a new build first keeps a copy of the settings it found.
    if (auto build = SettingsStore::buildId("/proc/self/exe"))
        SettingsStore::backupOnUpgrade(*build, directory, std::chrono::system_clock::now());
    // One save, so that the previous copy holds the settings as they were.
    // A file that already reads exactly as the repaired settings would be
    // written is left alone: the save would only copy it to the previous
    // copy and write it again, each made durable on the disk, which is most
    // of this program's time.
    // Settings that could not be read give way to the defaults, which the
    // save below puts in their place: said, with where the bytes are kept.
    std::optional<SettingsStore::LoadProblem> problem;
    AppSettings settings;
    if (imported) {
        settings = std::move(*imported);
    } else {
        auto loaded = SettingsStore::loadReporting(directory, std::chrono::system_clock::now());
        settings = std::move(loaded.settings);
        problem = std::move(loaded.problem);
    }
    auto text = SettingsStore::encoder().encode(settings);
    const bool unchanged = !imported && text && fileText(directory / SettingsStore::fileName) == *text;
    if (!unchanged) {
        if (auto saved = SettingsStore::save(settings, directory); !saved)
            return parser().failure("the settings were not saved: " + saved.error().message);
    }
    if (problem) {
        std::string kept = problem->keptIn ? fmt::format("; its bytes are kept in {}", problem->keptIn->string()) : "";
        fmt::print(stderr, "kestrilo-settings: {} could not be read ({}){}; the defaults are now in use\n",
                   SettingsStore::fileName, problem->reason, kept);
    }
    fmt::print("data folder: {}\n{}\n", directory.string(), text ? *text : text.error().message);
    return 0;
}
