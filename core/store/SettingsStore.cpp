#include "core/store/SettingsStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/store/Locations.h"
#include "core/store/SyncBaseFile.h"
#include "core/store/TimeText.h"
#include "core/text/Text.h"
#include "core/text/Utf8.h"

namespace kestrilo {
namespace {

constexpr std::string_view kDataVariable = "KESTRILO_DATA";
constexpr std::string_view kFolderName = "Kestrilo";
constexpr std::string_view kBackupPrefix = "settings-";
constexpr std::string_view kBackupSuffix = ".json";

void logFailure(std::string_view what, std::string_view description) {
    Diag::log([&] { return fmt::format("settings: {} FAILED {}", what, description); });
}

bool isBackupName(std::string_view name) { return name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix); }

// The backup names in `folder`, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> backupNames(const std::filesystem::path& folder) {
    std::error_code code;
    std::filesystem::directory_iterator it(folder, code);
    if (code) return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(code)) {
        if (code) return std::nullopt;
        std::string name = it->path().filename().string();
        if (isBackupName(name)) names.push_back(std::move(name));
    }
    if (code) return std::nullopt;
    return names;
}

// The temporary files of the data folder's own files; and of the backups,
// in their folder.
bool isDataFileName(std::string_view name) {
    return name == SettingsStore::fileName || name == SettingsStore::previousCopyName ||
           name == SettingsStore::buildFileName;
}

void pruneBackups(const std::filesystem::path& folder) {
    auto names = backupNames(folder);
    if (!names) return;
    // The names begin with a fixed-width stamp, so the greatest are the newest.
    std::sort(names->begin(), names->end(), std::greater<>());
    for (std::size_t i = SettingsStore::backupsKept; i < names->size(); ++i)
        FileSystem::removeIgnoringErrors(folder / (*names)[i]);
}

// The copy in "backups" of unreadable content with these bytes, if one is kept.
std::optional<std::filesystem::path> keptUnreadable(const std::string& content, const std::filesystem::path& directory) {
    std::filesystem::path backups = directory / SettingsStore::backupFolderName;
    auto names = backupNames(backups);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        if (!name.ends_with(SettingsStore::unreadableSuffix)) continue;
        if (auto kept = FileSystem::readFile(backups / name); kept && *kept == content) return backups / name;
    }
    return std::nullopt;
}

// Keeps `content`, which "settings.json" held but which is not settings,
// in "backups", once: a copy with the same bytes already there is reused.
// Gives the copy's path.
FileSystem::FileResult<std::filesystem::path> keepUnreadable(const std::string& content,
                                                             const std::filesystem::path& directory,
                                                             std::chrono::system_clock::time_point now) {
    if (auto kept = keptUnreadable(content, directory)) return *kept;
    std::filesystem::path backups = directory / SettingsStore::backupFolderName;
    KESTRILO_TRY(FileSystem::createDirectories(backups));
    auto stamp = TimeText::format(now, "yyyyMMdd-HHmmss", TimeText::Zone::local);
    if (!stamp) return platform::fail("the time cannot be expressed in the local time zone");
    // Another unreadable content kept within the same second gets a number.
    std::filesystem::path target;
    for (int n = 1;; ++n) {
        std::string tag = n == 1 ? "" : fmt::format("-{}", n);
        target = backups / fmt::format("{}{}{}{}", kBackupPrefix, *stamp, tag, SettingsStore::unreadableSuffix);
        std::error_code code;
        if (!std::filesystem::exists(std::filesystem::symlink_status(target, code))) break;
    }
    FileSystem::removeLeftoverTemporaries(backups, isBackupName);
    KESTRILO_TRY(FileSystem::writeAtomically(target, content, 0600));
    pruneBackups(backups);
    return target;
}

bool readsAsSettings(const std::string& content) {
    return SettingsStore::decoder().decode<AppSettings>(content).has_value();
}

// What "settings.json" held before a save replaces it, when that was not
// settings: its bytes are kept once in "backups" (an empty file holds nothing
// to keep), and a previous copy that reads as settings stays as it is, the one
// readable earlier form of the settings. Anything else goes into the previous
// copy as ever, and so does content that could not be kept elsewhere: one
// place keeps it. Every save comes this way, whoever calls it and whether or
// not the damaged file was loaded first. `current` is what reading the file
// gave the save, nothing when there is none.
void refreshPreviousCopy(const std::filesystem::path& directory, const FileSystem::FileResult<std::string>* current,
                         std::chrono::system_clock::time_point now) {
    std::filesystem::path file = directory / SettingsStore::fileName;
    std::filesystem::path copy = directory / SettingsStore::previousCopyName;
    if (!current) return;
    if (*current && !readsAsSettings(**current)) {
        const std::string& content = **current;
        bool kept = content.empty();
        if (!kept) {
            const bool fresh = !keptUnreadable(content, directory);
            if (auto copied = keepUnreadable(content, directory, now)) {
                kept = true;
                if (fresh)
                    Diag::log([&] {
                        return fmt::format("settings: {} was not settings; its content is kept in {}", file.string(),
                                           copied->string());
                    });
            }
        }
        auto previous = FileSystem::readFile(copy);
        if (kept && previous && readsAsSettings(*previous)) return;
    }
    if (auto copied = FileSystem::copyContentAtomically(file, copy); !copied) {
        // Only a folder of that name stands in the way of a rename; it goes,
        // as the copy it replaces would.
        std::error_code code;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(copy, code))) {
            FileSystem::removeIgnoringErrors(copy);
            (void)FileSystem::copyContentAtomically(file, copy);
        }
    }
}

}  // namespace

std::filesystem::path SettingsStore::dataDirectory() {
    const char* value = std::getenv(kDataVariable.data());
    if (value && *value) {
        std::filesystem::path folder = Locations::expandingTilde(value);
        std::error_code code;
        std::filesystem::path absolute = std::filesystem::absolute(folder, code);
        return code ? folder : absolute;
    }
    return Locations::applicationSupport() / kFolderName;
}

AppSettings SettingsStore::load(const std::filesystem::path& directory) {
    return load(directory, std::chrono::system_clock::now());
}

AppSettings SettingsStore::load(const std::filesystem::path& directory, std::chrono::system_clock::time_point now) {
    return loadReporting(directory, now).settings;
}

SettingsStore::Loaded SettingsStore::loadReporting(const std::filesystem::path& directory,
                                                   std::chrono::system_clock::time_point now) {
    std::filesystem::path file = directory / fileName;
    std::optional<LoadProblem> problem;
    if (FileSystem::exists(file)) {
        auto content = FileSystem::readFile(file);
        if (!content) {
            problem = LoadProblem{content.error().message, std::nullopt, FileSystem::isReadFailure(content.error())};
            logFailure("LOAD", problem->unreadable ? problem->reason + "; it is not written over" : problem->reason);
        } else if (auto settings = decoder().decode<AppSettings>(*content)) {
            return {normalize(std::move(*settings)), std::nullopt};
        } else {
            problem = LoadProblem{fmt::format("decode {}: {}", file.string(), settings.error().message), std::nullopt};
            std::string reason = problem->reason;
            // An empty file holds nothing worth keeping.
            if (!content->empty()) {
                auto kept = keepUnreadable(*content, directory, now);
                reason += kept ? fmt::format(" (its content is kept in {})", kept->string())
                               : fmt::format(" (its content could not be kept: {})", kept.error().message);
                if (kept) problem->keptIn = *kept;
            }
            logFailure("LOAD", reason);
        }
    }
    SyncBaseFile::remove(directory);
    return {normalize(AppSettings()), std::move(problem)};
}

SettingsStore::SaveResult SettingsStore::save(const AppSettings& settings, const std::filesystem::path& directory) {
    return save(settings, directory, std::chrono::system_clock::now());
}

SettingsStore::SaveResult SettingsStore::save(const AppSettings& settings, const std::filesystem::path& directory,
                                              std::chrono::system_clock::time_point now) {
    auto fail = [](platform::Error error) -> SaveResult {
        logFailure("SAVE", error.message);
        return std::unexpected(std::move(error));
    };
    if (auto created = FileSystem::createDirectories(directory); !created) return fail(created.error());
    // Settings this save cannot read may be the user's only copy of them.
    std::optional<FileSystem::FileResult<std::string>> current;
    if (const auto file = directory / fileName; FileSystem::exists(file)) {
        current = FileSystem::readFile(file);
        if (!*current && FileSystem::isReadFailure(current->error()))
            return fail(platform::Error{current->error().code,
                                        fmt::format("{}; it is not written over", current->error().message)});
    }
    auto encoded = encoder().encode(settings);
    if (!encoded) return fail(platform::Error::withMessage(fmt::format("encode: {}", encoded.error().message)));

    FileSystem::removeLeftoverTemporaries(directory, isDataFileName);
    refreshPreviousCopy(directory, current ? &*current : nullptr, now);
    if (auto written = FileSystem::writeAtomically(directory / fileName, *encoded); !written)
        return fail(written.error());
    return {};
}

std::optional<std::string> SettingsStore::buildId(const std::filesystem::path& file) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0) return std::nullopt;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(attributes.st_mtim.tv_sec));
    return TimeText::format(modified, "yyyyMMddHHmmss", TimeText::Zone::utc);
}

void SettingsStore::backupOnUpgrade(std::string_view build, const std::filesystem::path& directory,
                                    std::chrono::system_clock::time_point now) {
    std::filesystem::path settingsFile = directory / fileName;
    std::filesystem::path buildFile = directory / buildFileName;
    std::filesystem::path backups = directory / backupFolderName;

    std::optional<std::string> previous;
    if (auto text = FileSystem::readFile(buildFile); text && text::isValidUtf8(*text))
        previous = std::string(text::trimmed(*text, text::Whitespace::WhitespaceAndLineEnds));
    if (previous == build) return;

    if (FileSystem::exists(settingsFile)) {
        if (auto created = FileSystem::createDirectories(backups); !created) {
            logFailure("BACKUP", created.error().message);
            return;
        }
        auto stamp = TimeText::format(now, "yyyyMMdd-HHmmss", TimeText::Zone::local);
        if (!stamp) {
            logFailure("BACKUP", "the time of the backup cannot be expressed in the local time zone");
            return;
        }
        std::filesystem::path target =
            backups / fmt::format("{}{}-before-{}{}", kBackupPrefix, *stamp, build, kBackupSuffix);
        FileSystem::removeLeftoverTemporaries(backups, isBackupName);
        // Replaced in one step, so that a kill leaves the old backup or the
        // new one; a link gives its target's content.
        if (auto copied = FileSystem::copyContentAtomically(settingsFile, target); !copied) {
            logFailure("BACKUP", copied.error().message);
            return;
        }
        Diag::log([&] {
            return fmt::format("settings: backed up to {} (build {} -> {})", target.string(),
                               previous.value_or("none"), build);
        });
    }

    if (auto created = FileSystem::createDirectories(directory); !created) {
        logFailure("BACKUP", created.error().message);
        return;
    }
    FileSystem::removeLeftoverTemporaries(directory, isDataFileName);
    if (auto written = FileSystem::writeAtomically(buildFile, build); !written) {
        logFailure("BACKUP", written.error().message);
        return;
    }
    pruneBackups(backups);
}

}  // namespace kestrilo
