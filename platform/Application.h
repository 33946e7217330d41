#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ActivationPolicy.h"
#include "platform/ApplicationDelegate.h"
#include "platform/MenuBar.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo::platform {

// The application object: runs the main loop and turns the desktop's
// application events into calls of its delegate, on the main thread.
//
// run() posts the addresses given at start (one batch) and then
// did-finish-launching, and runs the loop. terminate() (the
// menu's Quit, a termination signal) runs the delegate's will-terminate on
// the main thread, stops the loop, and run() answers the exit status that
// terminate() was given (0 unless a start-up that cannot go on says otherwise).
// Everything but terminate(), reopen() and open() belongs to the main thread.
class Application {
public:
    Application(std::shared_ptr<RunLoop> mainLoop, MenuBar& menuBar);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The delegate is held weakly: the owner keeps it.
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate);
    void setActivationPolicy(ActivationPolicy policy) { menuBar_.setActivationPolicy(policy); }

    // Addresses to hand over once the loop runs.
    void openAtStart(std::vector<std::string> urls) { startUrls_ = std::move(urls); }

    // Runs until terminated; answers the exit status.
    int run();

    // Any thread; the first call counts, with its exit status. The block runs
    // on the main loop and calls `willTerminate` before the delegate (the
    // signals' hand-shake).
    void terminate(int exitStatus = 0);
    void setWillTerminate(std::function<void()> hook) { willTerminate_ = std::move(hook); }
    // Any thread: the desktop reopens the application, or hands it addresses.
    void reopen();
    void open(std::vector<std::string> urls);

    [[nodiscard]] bool isRunning() const { return running_; }
    [[nodiscard]] bool isTerminating() const { return terminating_; }
    const std::shared_ptr<RunLoop>& mainLoop() const { return mainLoop_; }

private:
    bool respond(std::string_view action);

    std::shared_ptr<RunLoop> mainLoop_;
    MenuBar& menuBar_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    std::vector<std::string> startUrls_;
    std::function<void()> willTerminate_;
    std::atomic<bool> terminateRequested_{false};
    std::atomic<int> exitStatus_{0};
    bool running_ = false;      // main thread
    bool terminating_ = false;  // main thread
};

}  // namespace kestrilo::platform
