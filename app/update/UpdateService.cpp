/*
 * Runs one update from manifest check to the start of the swap script, as a chain of short steps
 * on the main loop with the slow work in between on a background queue. check() asks for the
 * manifest, checked() decides what it means, download() runs fetch() and then unzip() in the
 * background, and install() starts the script and asks the application to quit. The object's
 * fields change on the main loop, and publish() is the one way state_ changes after construction.
 * busy_ admits a single run at a time, so a path that ends a run without quitting must go through
 * endRun(), or later checks return at once.
 */
#include "app/update/UpdateService.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "core/net/URL.h"
#include "core/store/Diag.h"
#include "core/store/FileSystem.h"
#include "core/store/Locations.h"
#include "core/text/Text.h"
#include "core/update/AppVersion.h"
#include "core/update/StagedApp.h"
#include "core/update/UpdateSchedule.h"
#include "core/update/UpdateSwap.h"
#include "platform/posix/FolderChain.h"
#include "platform/posix/RuntimeFolder.h"
#include "platform/posix/SpawnDetached.h"
#include "platform/runtime/GlobalQueue.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using platform::seconds;

constexpr std::string_view updatesPath = "/api/updates/mac";
// Started at t = 0, the repeating timer calls check() at 60 s, 1860 s, 3660 s and so on. A tick
// that falls into a run is dropped, not queued.
constexpr platform::Duration firstCheck = seconds(60);
constexpr platform::Duration checkInterval = seconds(1800);
constexpr platform::Duration afterWake = seconds(60);
// How long install() waits before it asks isHolding() again; it repeats for as long as the hold
// lasts.
constexpr platform::Duration holdRetry = seconds(0.5);

std::string stageName(UpdateService::Stage stage) {
    switch (stage) {
        case UpdateService::Stage::upToDate: return "upToDate";
        case UpdateService::Stage::checking: return "checking";
        case UpdateService::Stage::downloading: return "downloading";
        case UpdateService::Stage::installing: return "installing";
        case UpdateService::Stage::available: return "available";
        case UpdateService::Stage::disabled: return "disabled";
        case UpdateService::Stage::error: return "error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new stage has no name here.
    return "error";
}

// An absent text becomes an explicit null, so the key is still set in the object.
json::Value optionalText(const std::optional<std::string>& text) {
    if (text) return json::Value(*text);
    return json::Value(nullptr);
}

// Why another user could move `folder`, or an existing folder above it up to
// the home folder, away and put theirs in its place, logged; false when none
// can.
bool refusedFolder(const fs::path& folder) {
    // Without a known home folder the check is bounded by the root instead, so it is not skipped.
    const auto home = Locations::home().value_or("/");
    const auto problem = platform::FolderChain::problem(folder, home);
    if (!problem) return false;
    Diag::log([&] { return "update: REFUSED " + folder.string() + ": " + *problem; });
    return true;
}

std::shared_ptr<platform::GlobalQueue> background() {
    return platform::GlobalQueue::get(platform::QualityOfService::utility);
}

}  // namespace

// A refused manifest on version 1.2, with nothing found before, gives version "1.2", state
// "error", available null and error "rejected".
json::Value UpdateService::State::toJSON() const {
    json::Object object;
    object.set("version", version);
    object.set("state", stageName(state));
    object.set("available", optionalText(available));
    object.set("error", optionalText(error));
    return object;
}

// Both ways out call `done`: an address that does not parse answers at once on the caller's
// thread, a sent request answers from the transport's completion. An HTTP error status still
// counts as an answer and is passed on with its body; only a failed send becomes nullopt.
UpdateService::ManifestFetch UpdateService::fetchThrough(std::shared_ptr<HTTPTransport> transport) {
    return [transport = std::move(transport)](const std::string& address,
                                              std::function<void(std::optional<ManifestAnswer>)> done) {
        auto url = URL::parse(address);
        if (!url) {
            done(std::nullopt);
            return;
        }
        HTTPRequest request{"GET", *url, {{"Accept", "application/json"}}, std::nullopt};
        transport->send(std::move(request), [done = std::move(done)](HTTPResult result) {
            if (!result)
                done(std::nullopt);
            else
                done(ManifestAnswer{result->status, std::move(result->body)});
        });
    };
}

std::shared_ptr<UpdateService> UpdateService::create(std::string version, std::optional<FailedUpdate> failed,
                                                     Setup setup) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. The
    // object must be owned by a shared_ptr, because check() and download() call
    // shared_from_this().
    return std::shared_ptr<UpdateService>(new UpdateService(std::move(version), std::move(failed), std::move(setup)));
}

UpdateService::UpdateService(std::string version, std::optional<FailedUpdate> failed, Setup setup)
    : setup_(std::move(setup)), version_(std::move(version)), failed_(std::move(failed)) {
    // The body reads the members, not the parameters: those were moved from in the initialiser
    // list and no longer hold their values.
    if (setup_.updatesFolder.empty()) setup_.updatesFolder = Locations::caches() / "Kestrilo" / "updates";
    state_.version = version_;
}

UpdateService::~UpdateService() {
    // Null when start() was never called.
    if (timer_) timer_->invalidate();
}

// Worked out anew at each call, since the autoUpdate hook and installRequested can change during a
// run. Ask it before endRun(), which clears installRequested and could so change the answer.
UpdatePolicy UpdateService::policy() const {
    return UpdatePolicy::of(setup_.bundlePath, setup_.environment, autoUpdate(), installRequested);
}

// Applies the change to state_ and calls onChange only when a field really differs: going from
// upToDate to upToDate with the same texts stays silent. The hook runs inside this call, so
// whatever it reads or starts sees the new state.
void UpdateService::publish(const std::function<void(State&)>& change) {
    setup_.mainLoop->assertOnLoop();
    const State before = state_;
    change(state_);
    if (state_ != before && onChange) onChange(state_);
}

void UpdateService::start() {
    setup_.mainLoop->assertOnLoop();
    // A failed update handed over at creation is shown as an error from the first state on;
    // checked() consults the same record before it downloads.
    if (failed_) {
        notInstalled(failed_->version);
    } else {
        const Stage stage = policy() == UpdatePolicy::reportOnly ? Stage::disabled : Stage::upToDate;
        publish([&](State& s) { s.state = stage; });
    }
    // The timer and the wake observer hold the service weakly. With a strong reference they would
    // keep it alive, and the destructor that stops the timer would not run.
    const std::weak_ptr<UpdateService> weak = weak_from_this();
    auto& loop = *setup_.mainLoop;
    timer_ = loop.addRepeatingTimer(loop.clock().now() + firstCheck, checkInterval, [weak] {
        if (auto self = weak.lock()) self->check();
    });
    if (setup_.workspace) {
        wakeObserver_ = setup_.workspace->observe(
            platform::Workspace::Event::didWake, setup_.mainLoop, [weak](const platform::Workspace::Notification&) {
                auto self = weak.lock();
                if (!self) return;
                auto& main = *self->setup_.mainLoop;
                // A single-shot timer for each wake, apart from the repeating one. The service is
                // looked up again when it fires, as it may be gone by then.
                main.addTimer(main.clock().now() + afterWake, [weak] {
                    if (auto again = weak.lock()) again->check();
                });
            });
    }
}

void UpdateService::settingsOpened() {
    setup_.mainLoop->assertOnLoop();
    if (UpdateSchedule::checksOnOpen(lastCheck_, setup_.mainLoop->clock().now())) check();
}

void UpdateService::check() {
    setup_.mainLoop->assertOnLoop();
    // A call during a run does nothing, but an installRequested set before it stays set and counts
    // when that run next asks policy().
    if (busy_) return;
    busy_ = true;
    // Taken when the run begins, not when it ends, and also for a run that fails. It stays empty
    // until the first check, which settingsOpened() relies on.
    lastCheck_ = setup_.mainLoop->clock().now();
    publish([](State& s) {
        s.state = Stage::checking;
        s.error.reset();
    });
    const auto address = UpdateManifest::resolve(setup_.base, updatesPath);
    auto self = shared_from_this();
    // Every outcome goes back through the main loop, even the failure known at once below, so
    // checked() has one way in. The strong `self` keeps the service alive until the answer has
    // been handled.
    auto deliver = [self](std::expected<std::optional<UpdateManifest>, UpdateError> result) {
        self->setup_.mainLoop->perform([self, result = std::move(result)]() mutable { self->checked(std::move(result)); });
    };
    // No usable address and no fetch function are both reported as offline, the same as a request
    // that got no answer.
    if (!address || !setup_.fetchManifest) {
        deliver(std::unexpected(UpdateError::offline()));
        return;
    }
    // The fetch is asynchronous: it returns at once and answers on a thread
    // of its own, which hands the result back to the main loop.
    setup_.fetchManifest(*address, [deliver](std::optional<ManifestAnswer> answer) mutable {
        if (!answer) {
            deliver(std::unexpected(UpdateError::offline()));
            return;
        }
        deliver(UpdateManifest::from(answer->status, answer->body));
    });
}

// The result has three forms: an error, no manifest at all, or a manifest. The second is treated
// like a manifest that is not newer, so the run ends quietly with no version on offer.
void UpdateService::checked(std::expected<std::optional<UpdateManifest>, UpdateError> result) {
    if (!result) {
        fail(result.error());
        return;
    }
    const std::optional<UpdateManifest>& manifest = *result;
    if (!manifest || !AppVersion::isNewer(manifest->version, version_)) {
        // The policy must be read before endRun() below, which resets installRequested.
        const Stage stage = policy() == UpdatePolicy::reportOnly ? Stage::disabled : Stage::upToDate;
        endRun();
        publish([&](State& s) {
            s.state = stage;
            s.available.reset();
            s.error.reset();
        });
        return;
    }
    // Must come before the switch: the version shown to the user and the address given to
    // download() are used only once the manifest has been validated.
    const auto address = manifest->validate(setup_.base, setup_.publicKey);
    if (!address) {
        fail(address.error());
        return;
    }
    switch (policy()) {
        case UpdatePolicy::off: told(Stage::available, manifest->version); return;
        case UpdatePolicy::reportOnly: told(Stage::disabled, manifest->version); return;
        case UpdatePolicy::install: break;
    }
    // Asked only when the policy is to install; under the other two policies the release is still
    // announced. A skipped version ends the run as an error that names it, without a download.
    if (failed_ && failed_->skips(manifest->version)) {
        notInstalled(manifest->version);
        return;
    }
    download(*manifest, *address);
}

// Hops between two threads: fetch() in the background, the result on the main loop, unzip() in the
// background, the result on the main loop again. The returns to the loop are needed because
// publish() asserts it. The lambdas own copies of the manifest and address, since the caller's are
// gone by the time they run. Reading setup_ in the background works because nothing changes it
// after construction.
void UpdateService::download(const UpdateManifest& manifest, const std::string& address) {
    Diag::log([&] { return "update: downloading " + manifest.version + " from " + address; });
    publish([&](State& s) {
        s.state = Stage::downloading;
        s.available = manifest.version;
        s.error.reset();
    });
    auto self = shared_from_this();
    background()->perform([self, manifest, address] {
        auto archive = fetch(manifest, address, self->setup_.base, self->setup_.updatesFolder, self->setup_.download);
        self->setup_.mainLoop->perform([self, manifest, archive = std::move(archive)] {
            if (!archive) {
                self->fail(archive.error());
                return;
            }
            self->publish([](State& s) { s.state = Stage::installing; });
            background()->perform([self, manifest, archive = *archive] {
                auto staged = unzip(archive, manifest, self->setup_.unpack);
                self->setup_.mainLoop->perform([self, staged = std::move(staged)] {
                    if (!staged)
                        self->fail(staged.error());
                    else
                        self->install(*staged);
                });
            });
        });
    });
}

// Comes before publish() in every ending, so an onChange hook that calls check() at once is not
// turned away by busy_. A request to install lasts for one run only.
void UpdateService::endRun() {
    busy_ = false;
    installRequested = false;
}

// Leaves `available` as it was: after a failed download of 1.3 the state still names 1.3 beside
// the error.
void UpdateService::fail(const UpdateError& error) {
    if (error.kind() == UpdateError::Case::rejected)
        Diag::log([&] { return "update: REJECTED the manifest: " + error.text(); });
    else
        Diag::log([&] { return "update: " + error.code(); });
    endRun();
    publish([&](State& s) {
        s.state = Stage::error;
        // A rejected manifest shows a fixed word here, and its detailed text goes only to the log.
        s.error = error.kind() == UpdateError::Case::rejected ? "rejected" : error.code();
    });
}

// Ends a run that found a release but may not install it. `available` is taken by value, because
// install() passes state_.available itself, which is then moved into the same field.
void UpdateService::told(Stage stage, std::optional<std::string> available) {
    endRun();
    publish([&](State& s) {
        s.state = stage;
        s.available = std::move(available);
        s.error.reset();
    });
}

void UpdateService::notInstalled(const std::string& version) {
    Diag::log([&] {
        return "update: " + version + " did not install, not trying it again until Kestrilo is opened anew";
    });
    endRun();
    publish([&](State& s) {
        s.state = Stage::error;
        s.available = version;
        s.error = UpdateError::installFailed().code();
    });
}

std::expected<fs::path, UpdateError> UpdateService::fetch(const UpdateManifest& manifest, const std::string& address,
                                                          const std::string& base, const fs::path& updatesFolder,
                                                          const UpdateDownload::Limits& limits) {
    // Checked before anything is removed or made there, and again once made.
    if (refusedFolder(updatesFolder)) return std::unexpected(UpdateError::unsafeFolder());
    // A folder left from before must really go: what stays in it could end up
    // beside the files of the verified archive.
    std::error_code error;
    // A folder that does not exist is no error here, so a first update passes.
    fs::remove_all(updatesFolder, error);
    if (error) {
        Diag::log([&] { return "update: could not clear " + updatesFolder.string() + ": " + error.message(); });
        return std::unexpected(UpdateError::downloadFailed());
    }
    if (auto made = FileSystem::createDirectories(updatesFolder); !made)
        return std::unexpected(UpdateError::downloadFailed());
    if (refusedFolder(updatesFolder)) return std::unexpected(UpdateError::unsafeFolder());
    const fs::path destination = updatesFolder / manifest.file;
    const auto downloaded = KESTRILO_TRY(UpdateDownload::run(address, destination, manifest.size, base, limits));

    struct stat info {};
    // A file that cannot be read gives -1, which appears in the log as "-1 bytes" and fails the
    // size comparison.
    const std::int64_t found = ::stat(destination.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    if (found != manifest.size) {
        Diag::log([&] { return fmt::format("update: BAD DOWNLOAD, {} bytes, not {}", found, manifest.size); });
        return std::unexpected(UpdateError::badDownload());
    }
    // Only the manifest's digest is lowered, so "AB12" there matches "ab12" from the download. The
    // downloader's digest has to be lowercase already.
    if (downloaded.sha256 != text::lowercased(manifest.sha256)) {
        Diag::log([&] { return "update: BAD DOWNLOAD, sha256 " + downloaded.sha256; });
        return std::unexpected(UpdateError::badDownload());
    }
    return destination;
}

std::expected<StagedApp::Staged, UpdateError> UpdateService::unzip(const fs::path& archive,
                                                                   const UpdateManifest& manifest,
                                                                   const UnpackLimits& limits) {
    // A fresh, empty staging folder: an app left from an earlier run of the
    // same version must not mix its files with the verified ones.
    const fs::path staging = archive.parent_path() / ("staging-" + manifest.version);
    // mkdir fails when the name already exists, which is what guarantees an empty folder; a call
    // that accepts an existing one would lose that. Mode 0700 keeps other users out. For version
    // 1.3 the folder is "staging-1.3", beside the archive.
    if (::mkdir(staging.c_str(), 0700) != 0) {
        // Saved first, since building the log line may change errno.
        const int error = errno;
        Diag::log([&] { return "update: no fresh staging folder " + staging.string() + ": " + std::strerror(error); });
        return std::unexpected(UpdateError::downloadFailed());
    }

    // Unpacked here, entry by entry: a name, link or mode that would be unsafe
    // stops it before that entry is written, and every byte is counted as it
    // is written, against what its entry announced and against the cap.
    const auto unpacked = ZipUnpacker::unpack(archive, staging, limits);
    // Removed before the result is looked at, so the archive goes whether unpacking succeeded or
    // not.
    FileSystem::removeIgnoringErrors(archive);
    // Every refusal takes what was unpacked with it (links are removed, never
    // followed): nothing of a refused release waits in the cache.
    const auto refuse = [&](std::string line, UpdateError error) {
        Diag::log([&] { return std::move(line); });
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(error));
    };
    if (!unpacked) return refuse("update: BAD ARCHIVE, " + unpacked.error().message, UpdateError::unzipFailed());

    const fs::path app = staging / "Kestrilo.app";
    if (const auto tree = StagedApp::treeProblem(staging, app))
        return refuse("update: BAD BUNDLE, " + *tree, UpdateError::badBundle());
    // A bundle without a readable version gives an empty optional, which never equals the
    // manifest's text; it is refused and logged as "none".
    const auto version = StagedApp::shortVersion(app);
    if (version != manifest.version)
        return refuse("update: BAD BUNDLE, version " + version.value_or("none") + ", not " + manifest.version,
                      UpdateError::badBundle());
    // Records the identity of the checked app, which install() later compares with changedSince().
    // It comes last, after the tree and version checks have passed.
    auto staged = StagedApp::identify(app);
    if (!staged) return refuse("update: BAD BUNDLE, " + staged.error(), UpdateError::badBundle());
    return std::move(*staged);
}

void UpdateService::install(const StagedApp::Staged& staged) {
    // The retry owns a copy of `staged`, as the reference may not outlive this call. busy_ stays
    // set while waiting, so no second run can clear the folder under the staged app.
    if (isHolding()) {
        const std::weak_ptr<UpdateService> weak = weak_from_this();
        auto& loop = *setup_.mainLoop;
        loop.addTimer(loop.clock().now() + holdRetry, [weak, staged] {
            if (auto self = weak.lock()) self->install(staged);
        });
        return;
    }
    // Asked again because the setting may have been switched off during the download or the wait.
    // installRequested is still in force here, since the run has not ended.
    switch (policy()) {
        case UpdatePolicy::off: told(Stage::available, state_.available); return;
        case UpdatePolicy::reportOnly: told(Stage::disabled, state_.available); return;
        case UpdatePolicy::install: break;
    }
    const fs::path& stagedApp = staged.app;
    const fs::path staging = stagedApp.parent_path();
    // Every path the script is given lies in the staging folder, in the
    // installed app's folder or in the runtime folder: none that another user
    // could move away between this check and the swap.
    if (refusedFolder(staging.parent_path()) || refusedFolder(UpdatePolicy::installedPath().parent_path())) {
        fail(UpdateError::unsafeFolder());
        return;
    }
    // Follows the folder checks and comes before the script is written, so a replaced app is
    // refused before anything is started.
    if (const auto changed = StagedApp::changedSince(staged)) {
        Diag::log([&] { return "update: REFUSED the staged app: " + *changed; });
        fail(UpdateError::badBundle());
        return;
    }
    const fs::path script = staging / "install.sh";
    // The lock lies in the runtime folder, which must be this user's alone.
    const auto runtime = platform::RuntimeFolder::prepare();
    if (!runtime) {
        Diag::log([&] { return "update: script not written: " + runtime.error().message; });
        fail(UpdateError::installFailed());
        return;
    }
    const fs::path lock = *runtime / UpdateSwap::lockName;
    if (auto written = FileSystem::writeAtomically(script, UpdateSwap::script()); !written) {
        Diag::log([&] { return "update: script not written: " + written.error().message; });
        fail(UpdateError::installFailed());
        return;
    }
    const std::string version = state_.available.value_or("");
    // The shell sees these as $1 to $6: this process's id, the staged app, the installed app's
    // path, "settings" or "background", the version, and the lock path. The order is a contract
    // with UpdateSwap::script(), so change both together.
    const bool started =
        spawnDetached({"/bin/sh", script.string(), std::to_string(::getpid()), stagedApp.string(),
                       UpdatePolicy::installedPath().string(), settingsOpen() ? "settings" : "background", version,
                       lock.string()})
            .has_value();
    if (!started) {
        fail(UpdateError::installFailed());
        return;
    }
    Diag::log([&] { return "update: installing " + version + ", quitting"; });
    // On success endRun() is deliberately absent from this path: busy_ stays true, so no new check
    // can clear the update folder while the script needs it.
    if (setup_.terminate) setup_.terminate();
}

// Only names the path, built with the same lockName that install() hands to the script; it does
// not call prepare().
fs::path UpdateService::swapLockPath() { return platform::RuntimeFolder::location() / UpdateSwap::lockName; }

std::optional<pid_t> UpdateService::spawnDetached(const std::vector<std::string>& arguments) {
    const auto started = platform::spawnDetached(arguments);
    if (!started) {
        Diag::log([&] { return fmt::format("update: posix_spawn FAILED {}", started.error().code); });
        return std::nullopt;
    }
    return *started;
}

void UpdateService::removeLeftoverOldApp(std::chrono::system_clock::time_point now) {
    const fs::path old = UpdateSwap::oldPath();
    if (old.empty()) return;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own time and not its
    // target's. Nothing there, or an entry that cannot be read, ends the call without a log line.
    if (::lstat(old.c_str(), &info) != 0) return;
    std::error_code error;
    // Looks at the link itself too, so even a dangling link at the lock path counts as a lock and
    // the old app stays.
    if (fs::exists(fs::symlink_status(swapLockPath(), error))) return;
    // Joins both parts of the timestamp before converting: 100 s and 500000000 ns become 100.5 s
    // after the epoch.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // `idle` is justified by the lock check just above, so keep that check first.
    if (!UpdateSwap::isLeftover(modified, UpdateSwap::Swap::idle, now)) return;
    // Clears `error` on success, so nothing left from the lock lookup is reported as a failed
    // removal.
    fs::remove_all(old, error);
    if (error)
        Diag::log([&] { return "update: could not remove " + old.string() + ": " + error.message(); });
    else
        Diag::log([&] { return "update: removed " + old.string() + ", left over from an earlier update"; });
}

}  // namespace kestrilo
