#pragma once
// Keeps the app up to date: checks the signed manifest on a schedule, after a
// wake, when the settings window opens and when the user asks; downloads,
// verifies and unpacks a newer release when the policy says install; starts
// the swap script detached and quits; and publishes one small state record
// that the settings page shows. Everything of the object runs on the main
// loop; downloads and unpacking run on a background queue and hand their
// outcome back.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/update/UpdateDownload.h"
#include "core/json/Value.h"
#include "core/net/HTTPTransport.h"
#include "core/update/FailedUpdate.h"
#include "core/update/StagedApp.h"
#include "core/update/UpdateError.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdatePolicy.h"
#include "core/update/ZipUnpacker.h"
#include "platform/Workspace.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class UpdateService : public std::enable_shared_from_this<UpdateService> {
public:
    enum class Stage { upToDate, checking, downloading, installing, available, disabled, error };

    struct State {
        std::string version;
        Stage state = Stage::upToDate;
        std::optional<std::string> available;
        std::optional<std::string> error;

        // {"version","state","available","error"}, absent values as null.
        [[nodiscard]] json::Value toJSON() const;
        bool operator==(const State&) const = default;
    };

    // One HTTP answer of the manifest request.
    struct ManifestAnswer {
        int status = 0;
        std::string body;
    };
    // Sends GET with "Accept: application/json" to the address without
    // blocking, and calls the completion once, on any thread, with the answer
    // whatever its status, or with nothing when no HTTP answer arrived. The
    // HTTP transport stands here.
    using ManifestFetch =
        std::function<void(const std::string& address, std::function<void(std::optional<ManifestAnswer>)> done)>;

    // Bounds of one unpacking: the bytes really written in all, and entries.
    using UnpackLimits = ZipUnpacker::Limits;

    // What the service reaches the world through. The application supplies
    // the real ones; tests supply theirs.
    struct Setup {
        std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main();
        std::string base;  // the account service's base address
        std::string publicKey = std::string(UpdateManifest::publicKey());
        std::filesystem::path bundlePath;  // the running app
        std::map<std::string, std::string> environment;
        platform::Workspace* workspace = nullptr;  // wake notifications; none: no check after a wake
        ManifestFetch fetchManifest;
        std::function<void()> terminate;  // the application's normal quit
        std::filesystem::path updatesFolder;  // empty: "Kestrilo/updates" in the user's caches
        UpdateDownload::Limits download;
        UnpackLimits unpack;
    };

    // The manifest request through the shared HTTP transport.
    [[nodiscard]] static ManifestFetch fetchThrough(std::shared_ptr<HTTPTransport> transport);

    static std::shared_ptr<UpdateService> create(std::string version, std::optional<FailedUpdate> failed, Setup setup);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Hooks, set by the delegate right after construction (main loop).
    std::function<void(const State&)> onChange;
    std::function<bool()> autoUpdate = [] { return true; };
    std::function<bool()> isHolding = [] { return false; };
    std::function<bool()> settingsOpen = [] { return false; };

    // The page's "updateNow" sets it before calling check().
    bool installRequested = false;

    // Publishes the first state, arms the check timer (60 s, then every
    // 1800 s) and the check 60 s after each wake.
    void start();
    // One manifest check, unless a run is under way.
    void check();
    // Checks when none ran yet or the last began 300 s ago or longer.
    void settingsOpened();

    [[nodiscard]] const State& state() const { return state_; }

    // The steps of a run, also used on their own. Each refuses with
    // `unsafeFolder`, logging which folder and why, where the update folder
    // or an existing folder above it up to the home folder could be moved
    // away by another user (`platform::FolderChain`): what is checked there
    // and then used by path could otherwise be theirs.
    // The archive into a fresh update folder, its size and digest verified.
    [[nodiscard]] static std::expected<std::filesystem::path, UpdateError> fetch(
        const UpdateManifest& manifest, const std::string& address, const std::string& base,
        const std::filesystem::path& updatesFolder, const UpdateDownload::Limits& limits);
    // The archive unpacked into a fresh staging folder beside it, checked and
    // its version confirmed; gives the staged app as it was checked. The
    // archive goes in every case, the staging folder with any refusal. Blocks.
    [[nodiscard]] static std::expected<StagedApp::Staged, UpdateError> unzip(const std::filesystem::path& archive,
                                                                            const UpdateManifest& manifest,
                                                                            const UnpackLimits& limits);
    // Writes the swap script beside the staged app, starts it and quits;
    // waits in steps of 0.5 s while a gesture is held. Just before, the
    // staged app is opened again by descriptor: one that is not the checked
    // one (moved away and replaced) is refused as `badBundle`, and so is the
    // swap where the folders of the update or of the installed app could be
    // moved away by another user (`unsafeFolder`): the script gets only
    // paths that nobody else can rename.
    void install(const StagedApp::Staged& staged);
    // Starts a program detached (new session, nothing inherited); logs a
    // failure. Gives the child's process id.
    static std::optional<pid_t> spawnDetached(const std::vector<std::string>& arguments);
    // The swap lock folder in the runtime folder of the program.
    [[nodiscard]] static std::filesystem::path swapLockPath();
    // Deletes an old app that a swap left beside the installed one over an
    // hour ago, unless a swap holds the lock now.
    static void removeLeftoverOldApp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

private:
    UpdateService(std::string version, std::optional<FailedUpdate> failed, Setup setup);

    UpdatePolicy policy() const;
    void publish(const std::function<void(State&)>& change);
    void checked(std::expected<std::optional<UpdateManifest>, UpdateError> result);
    void download(const UpdateManifest& manifest, const std::string& address);
    void fail(const UpdateError& error);
    void told(Stage stage, std::optional<std::string> available);
    void notInstalled(const std::string& version);
    void endRun();

    Setup setup_;
    State state_;
    std::string version_;
    std::optional<FailedUpdate> failed_;
    std::shared_ptr<platform::Timer> timer_;
    platform::Subscription wakeObserver_;
    bool busy_ = false;
    std::optional<platform::Instant> lastCheck_;
};

}  // namespace kestrilo
