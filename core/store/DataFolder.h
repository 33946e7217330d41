#pragma once
// The checks a data folder passes before anything reads or writes in it, and
// the lock that keeps one program on it. The program and the settings tool
// both call `prepare` first of all, before the diagnostic log writes a line.
//
// What another user can write to, the program would take its settings (and
// the programs its gestures run) from; what another user can read holds the
// bindings, the statistics, the log and the sign-in. So the folder must be:
//   - a folder, not a link, owned by the user who runs the program;
//   - owner-only (0700): a looser folder of ours is made so, and so is every
//     file and folder in it (group and other bits taken away);
//   - when it does not exist yet, made 0700, and every folder that it (or a
//     missing parent of it) is made in must be owned by the user, not a link
//     and not writable by group or others: one that others can write to lets
//     them take the name first, or move ours away and put theirs in its place.
// Anything else is refused with a message that names the folder and why.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kestrilo {

struct DataFolder {
    // What `prepare` changed, one line each, for the log once it may be written.
    struct Prepared {
        std::vector<std::string> changes;
    };

    // Creates `folder` when it is missing, checks it and makes it and its
    // content owner-only, as above. Logs nothing itself, so that no line is
    // written before the folder is owner-only: `logChanges` does that. A
    // refusal (`isRefusal`) is an error of no errno; a folder that cannot be
    // made or read fails with the system's errno in the error.
    [[nodiscard]] static std::expected<Prepared, platform::Error> prepare(const std::filesystem::path& folder);
    // `prepare`, then its changes to the log.
    [[nodiscard]] static std::expected<void, platform::Error> prepareAndLog(const std::filesystem::path& folder);
    static void logChanges(const Prepared& prepared);
    // Whether `error` of `prepare` refuses a folder that others own or can
    // reach, rather than reporting that it cannot be made or read.
    [[nodiscard]] static bool isRefusal(const platform::Error& error) { return error.code == 0; }
};

// An exclusive flock on "instance.lock" in the data folder, held for the life
// of the object (of the program): the one program that uses the folder. The
// file holds the process id of its holder, so that another program can tell
// which one it is. Opened close-on-exec, so that no program started from here
// (a gesture's "run", the update's swap script) keeps it after this process.
class DataFolderLock {
public:
    static constexpr std::string_view fileName = "instance.lock";

    explicit DataFolderLock(std::filesystem::path folder);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // Takes the lock when it is free; true once held. A failure to open the
    // file counts as not taken (`error` says why).
    bool tryTake();
    [[nodiscard]] bool held() const { return held_; }
    // The process id written by the program that holds the lock, when it is
    // not this one and has written it.
    [[nodiscard]] std::optional<std::int32_t> holder() const;
    [[nodiscard]] const std::optional<platform::Error>& error() const { return error_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    bool held_ = false;
    std::optional<platform::Error> error_;
};

}  // namespace kestrilo
