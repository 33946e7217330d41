/*
 * Offers to copy the running program to its installed path and to carry on from there.
 * forThisProcess gathers what the decision needs, offer asks the user and runs install, and a
 * detached process is then started to open the new copy. install prepares a staged copy first and
 * touches the old one only when that is ready, so an early failure leaves the destination as it
 * was. A refusal is kept in declined() for the life of the process, and offer returns true only
 * when the detached process has started.
 */
#include "app/shell/MoveToApplications.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/shell/LoginItem.h"
#include "core/shell/ApplicationsMove.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/store/Locations.h"
#include "platform/posix/SpawnDetached.h"
#include "platform/posix/Trash.h"

extern char** environ;

namespace kestrilo {
namespace {

using platform::Error;

std::unexpected<Error> failure(std::string_view operation, const std::filesystem::path& path, int code) {
    return std::unexpected(Error{code, fmt::format("{} {}: {}", operation, path.string(), std::strerror(code))});
}

// lstat does not follow links, so a dangling link at the path counts as existing and gets moved
// out of the way too.
bool existsAtAll(const std::filesystem::path& path) {
    struct stat attributes {};
    return ::lstat(path.c_str(), &attributes) == 0;
}

void log(std::string text) {
    Diag::log([&] { return text; });
}

std::filesystem::path executableOf(const std::filesystem::path& bundle) { return bundle / "Contents" / "MacOS" / "Kestrilo"; }

}  // namespace

std::set<std::filesystem::path>& MoveToApplications::declined() {
    static std::set<std::filesystem::path> paths;
    return paths;
}

MoveToApplications::Setup MoveToApplications::forThisProcess(std::filesystem::path installedPath,
                                                             platform::Alerts& alerts, RunningInstances* others) {
    Setup setup;
    std::error_code code;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", code);
    auto bundle = executable.parent_path().parent_path().parent_path();
    // Three steps up from /home/u/Kestrilo.app/Contents/MacOS/Kestrilo give /home/u/Kestrilo.app,
    // which is taken as the bundle. For /usr/bin/kestrilo they give /, which has no .app
    // extension, so the executable itself stands in.
    setup.bundlePath = bundle.extension() == ".app" && executable.parent_path().filename() == "MacOS" ? bundle : executable;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text = *entry;
        // Splits at the first equals sign, so a value may contain more of them: A=b=c gives A the
        // value b=c.
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            setup.environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    // Taking an entry out of a folder needs write permission on that folder, not on the entry, so
    // the parent is asked about.
    setup.movable = ::access(setup.bundlePath.parent_path().c_str(), W_OK) == 0;
    setup.installedPath = std::move(installedPath);
    setup.trash = Locations::trash();
    setup.alerts = &alerts;
    setup.others = others;
    setup.spawn = [](const std::vector<std::string>& arguments) { return platform::spawnDetached(arguments); };
    setup.pid = ::getpid();
    return setup;
}

bool MoveToApplications::offer(const Setup& setup) {
    const auto decision = ApplicationsMove::of(setup.bundlePath, setup.environment, setup.movable, declined(),
                                               setup.installedPath);
    if (decision == ApplicationsMove::Decision::stay || !setup.alerts) return false;

    // The question comes from a program in the background at start-up:
    // bring it forward first, so that the alert is in front of the user.
    if (setup.activate) setup.activate();
    const platform::Alert question{alertMessage, alertText, {moveButton, notNowButton}, 1};
    // Index 0 is moveButton; any other answer counts as a refusal and is remembered for this
    // bundle path. A failed install further down is not remembered.
    if (setup.alerts->runModal(question) != 0) {
        declined().insert(setup.bundlePath);
        return false;
    }

    if (auto installed = install(setup.bundlePath, setup.installedPath, setup); !installed) {
        log("move: FAILED " + installed.error().message);
        std::string description = installed.error().message;
        // The sentence below adds its own full stop, so one at the end of the message would be
        // doubled.
        if (description.ends_with('.')) description.pop_back();
        setup.alerts->runModal(platform::Alert{
            "Couldn't move Kestrilo to Applications: " + description + ". It will keep running from where it is.",
            "",
            {"OK"},
            std::nullopt});
        return false;
    }
    log(fmt::format("move: copied {} to {}", setup.bundlePath.string(), setup.installedPath.string()));
    // Done before the new copy is started, so the login item names the installed executable even
    // when the start fails.
    LoginItem::repoint(executableOf(setup.installedPath));

    // A Setup without spawn becomes an ENOSYS error and so takes the same path as a start that
    // failed.
    auto started = setup.spawn ? setup.spawn(ApplicationsMove::reopen(setup.pid, setup.installedPath, setup.bundlePath))
                               : std::expected<pid_t, Error>(std::unexpected(Error::fromErrno("spawn", ENOSYS)));
    if (started) {
        log("move: quitting for " + setup.installedPath.string());
        return true;
    }
    log(fmt::format("move: could not start what opens {}, carrying on from {}", setup.installedPath.string(),
                    setup.bundlePath.string()));
    setup.alerts->runModal(platform::Alert{"Kestrilo is now in Applications, but couldn't be opened from there. It will "
                                           "keep running from where it is until you open it from your Applications "
                                           "folder.",
                                           "",
                                           {"OK"},
                                           std::nullopt});
    return false;
}

std::expected<void, Error> MoveToApplications::install(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination, const Setup& setup) {
    const auto staged = ApplicationsMove::stagedPath(destination);
    // A link at the staging path goes as a link; what it points to stays.
    auto cleanUp = [&] { FileSystem::removeIgnoringErrors(staged); };

    // A staged copy left by an interrupted run would make the copy below fail, since it is not
    // told to overwrite.
    cleanUp();
    std::error_code code;
    std::filesystem::create_directories(destination.parent_path(), code);
    if (code) return failure("create the folder", destination.parent_path(), code.value());
    std::filesystem::copy(source, staged,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, code);
    if (code) {
        cleanUp();
        return std::unexpected(Error{code.value(), fmt::format("copy {} to {}: {}", source.string(),
                                                                 staged.string(), code.message())});
    }
    // Cleared while still staged, so the bundle never stands at the destination with the attribute
    // on it.
    if (auto cleared = removeQuarantine(staged); !cleared) {
        cleanUp();
        return std::unexpected(cleared.error());
    }
    // The other instances end only after the slow steps that can fail, and before the copy they
    // may be running from is replaced.
    quitOthers(setup);

    std::optional<std::filesystem::path> trashed;
    if (existsAtAll(destination)) {
        auto moved = platform::Trash::moveToTrash(destination, setup.trash);
        if (!moved) {
            cleanUp();
            return std::unexpected(moved.error());
        }
        trashed = *moved;
    }
    // rename puts the whole bundle in place in one step, but only within one file system, so the
    // staging path must share the destination's.
    if (::rename(staged.c_str(), destination.c_str()) == 0) return {};
    auto moveFailure = failure(fmt::format("move {} to", staged.string()), destination, errno);
    // Without this a failed rename would leave nothing installed. If putting back fails too, that
    // is only logged, and the caller still gets the rename's error.
    if (trashed) {
        if (auto back = platform::Trash::putBack(*trashed, destination); !back)
            log(fmt::format("move: could not put {} back: {}", trashed->string(), back.error().message));
    }
    cleanUp();
    return moveFailure;
}

void MoveToApplications::quitOthers(const Setup& setup) {
    if (!setup.others) return;
    auto others = setup.others->others();
    // The list may include this process, which must not terminate itself in the middle of the
    // move.
    std::erase(others, static_cast<std::int32_t>(setup.pid));
    if (others.empty()) return;
    for (auto pid : others) setup.others->terminate(pid);

    // One deadline serves all the instances together, however many there are.
    const auto deadline = std::chrono::steady_clock::now() + setup.quitWait;
    auto allEnded = [&] {
        for (auto pid : others)
            if (!setup.others->hasTerminated(pid)) return false;
        return true;
    };
    // Checks every 100 ms, but sleeps no longer than what is left: with 30 ms to go it sleeps 30
    // ms.
    while (!allEnded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), deadline - std::chrono::steady_clock::now()));

    const auto seconds = std::chrono::duration<double>(setup.quitWait).count();
    for (auto pid : others) {
        if (setup.others->hasTerminated(pid)) continue;
        log(fmt::format("move: {} still running after {} s, killing it", pid, seconds));
        setup.others->forceTerminate(pid);
    }
}

std::expected<void, Error> MoveToApplications::removeQuarantine(const std::filesystem::path& root) {
    auto clear = [](const std::filesystem::path& item) -> std::expected<void, Error> {
        // The l variant works on a link itself, so clearing never reaches a file outside the
        // bundle that a link points to.
        if (::lremovexattr(item.c_str(), quarantineAttribute) == 0) return {};
        const int error = errno;
        // No such attribute; or a file system, or a link, that cannot carry one.
        if (error == ENODATA || error == ENOTSUP) return {};
        struct stat attributes {};
        // Linux refuses user attributes on symbolic links with EPERM, which is harmless here; the
        // same error on a file or folder is a real failure.
        if (error == EPERM && ::lstat(item.c_str(), &attributes) == 0 && S_ISLNK(attributes.st_mode)) return {};
        return failure("remove the quarantine of", item, error);
    };
    // The iterator lists only what lies below root, so root is cleared separately.
    if (auto cleared = clear(root); !cleared) return cleared;
    std::error_code code;
    std::filesystem::recursive_directory_iterator it(root, code), end;
    if (code) return failure("list", root, code.value());
    for (; it != end; it.increment(code)) {
        if (code) return failure("list", root, code.value());
        if (auto cleared = clear(it->path()); !cleared) return cleared;
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before its own
    // check runs; without this test a partly walked tree would pass as done.
    if (code) return failure("list", root, code.value());
    return {};
}

}  // namespace kestrilo
