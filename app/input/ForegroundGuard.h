#pragma once
// Samples the frontmost application on the main loop, once a second and
// whenever another application becomes active, and keeps the latest sample
// under a lock where the input thread reads it at every press. The press only
// copies the sample; the window list is read here, never at a press, and not
// at all while full-screen checking is off.
//
// start, stop, the sampling and checkFullscreen belong to the main loop; the
// sample may be read from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Subscription.h"
#include "platform/runtime/Timer.h"

namespace kestrilo {

class ForegroundGuard {
public:
    // The latest sample of the frontmost application.
    struct Front {
        std::optional<std::string> executable;  // last path component of its executable
        std::optional<std::string> name;        // its localized name
        bool fullscreen = false;
        friend bool operator==(const Front&, const Front&) = default;
    };

    // The sample and its lock, shared so that the input thread's readers keep
    // it alive on their own.
    class Sample {
    public:
        [[nodiscard]] Front read() const {
            std::lock_guard guard(lock_);
            return front_;
        }
        void write(Front front) {
            std::lock_guard guard(lock_);
            front_ = std::move(front);
        }

    private:
        mutable std::mutex lock_;
        Front front_;
    };

    static constexpr std::string_view finderBundleIdentifier = "com.apple.finder";

    ForegroundGuard(platform::Workspace& workspace, platform::WindowServer& windows,
                    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::main());
    ~ForegroundGuard();
    ForegroundGuard(const ForegroundGuard&) = delete;
    ForegroundGuard& operator=(const ForegroundGuard&) = delete;

    // Observes activations, starts the 1 s timer and samples at once.
    void start();
    // Ends the sampling; the last sample stays.
    void stop();

    // Whether samples work out the full-screen state (true at first).
    [[nodiscard]] bool checkFullscreen() const { return checkFullscreen_; }
    void setCheckFullscreen(bool check) { checkFullscreen_ = check; }

    [[nodiscard]] Front front() const { return sample_->read(); }
    [[nodiscard]] const std::shared_ptr<Sample>& sample() const { return sample_; }

    // Whether the frontmost application, the Finder excepted, shows a window
    // that covers a display now (one of its process, or the window it is in
    // front through, whatever is known of its process); independent of any
    // guard and of checking.
    [[nodiscard]] static bool isFrontFullscreen(platform::Workspace& workspace, platform::WindowServer& windows);

    static constexpr platform::Duration interval = std::chrono::seconds(1);

private:
    void refresh();
    // Whether a window of the front application covers a display: one of its
    // process `pid`, or the window it is in front through.
    static bool isFullscreen(platform::WindowServer& windows, std::int32_t pid,
                             std::optional<std::uint32_t> frontWindow);

    platform::Workspace& workspace_;
    platform::WindowServer& windows_;
    std::shared_ptr<platform::RunLoop> mainLoop_;
    std::shared_ptr<Sample> sample_ = std::make_shared<Sample>();
    std::shared_ptr<platform::Timer> timer_;
    platform::Subscription observer_;
    bool checkFullscreen_ = true;
};

}  // namespace kestrilo
