// The Logi Options+ watcher over the X11 workspace of a long client list: a
// launch and an end, each a reason for the watcher to look, cost the main
// loop and the X11 loop no more than what changed. The test plays the
// window manager on its own Xvfb.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mouse/OptionsPlusWatcher.h"
#include "platform/sim/SimWorkspace.h"
#include "platform/x11/X11Workspace.h"
#include "tests/support/BuildPace.h"
#include "tests/support/LoopThread.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

namespace kestrilo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Sends a block to `loop` again and again, one at a time, until stopped or
// `count` blocks have run, and keeps the longest it waited for one to run.
class LoopProbe {
public:
    explicit LoopProbe(std::shared_ptr<platform::RunLoop> loop, int count = std::numeric_limits<int>::max())
        : thread_([this, count, loop = std::move(loop)] {
              for (int i = 0; i < count && !stop_; ++i) {
                  auto ran = std::make_shared<std::promise<void>>();
                  const auto sent = Clock::now();
                  loop->perform([ran] { ran->set_value(); });
                  // A loop that does not answer in 5 s is far past the bound.
                  const bool answered =
                      ran->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
                  worst_ = std::max(worst_.load(), Clock::now() - sent);
                  if (!answered) return;
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~LoopProbe() { finish(); }

    Clock::duration finish() {
        stop_ = true;
        return done();
    }
    // The worst wait once the probe has sent all its blocks.
    Clock::duration done() {
        if (thread_.joinable()) thread_.join();
        return worst_;
    }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<Clock::duration> worst_ = Clock::duration::zero();
    std::thread thread_;
};

TEST(OptionsPlusWatcherOnX11, ALaunchAndAnEndAmongTwoThousandWindowsKeepTheLoopsAnswering) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    X11TestClient windowManager(server.display());
    ASSERT_TRUE(windowManager.connected());
    std::vector<X11TestClient::WindowId> listed;
    for (long i = 0; i < 2000; ++i) {
        listed.push_back(windowManager.openWindow(0, 0, 10, 10, false));
        windowManager.setPid(listed.back(), 3'000'000 + i);  // each of a process of its own
    }
    windowManager.setClientList(listed);

    platform::SimWorkspace opener;
    LoopThread service("Kestrilo X11");
    LoopThread main("main");
    auto opened = platform::X11Workspace::open(server.display(), service.loop(), opener);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& workspace = **opened;
    ASSERT_EQ(workspace.runningApplications().size(), 2000u);

    std::mutex mutex;
    std::vector<std::string> heard;
    std::unique_ptr<OptionsPlusWatcher> watcher;
    std::vector<platform::Subscription> observers;
    main.call([&] {
        watcher = std::make_unique<OptionsPlusWatcher>(workspace, main.loop(), [](std::string_view) { return false; });
        watcher->start();
        for (auto [event, word] : {std::pair{platform::Workspace::Event::didLaunchApplication, "launched"},
                                   std::pair{platform::Workspace::Event::didTerminateApplication, "ended"}}) {
            observers.push_back(workspace.observe(event, main.loop(), [&, word](const platform::Workspace::Notification& n) {
                std::lock_guard lock(mutex);
                heard.push_back(std::string(word) + " " + std::to_string(n.application->pid));
            }));
        }
        return true;
    });
    const auto hears = [&](const std::vector<std::string>& expected) {
        const auto limit = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (heard == expected) return true;
            }
            if (Clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };

    // How long a block waits for a loop with nothing to do: on a busy machine
    // a thread waits tens of milliseconds for its turn, and that is no cost
    // of the launch or the end.
    LoopProbe mainQuiet(main.loop(), 200);
    LoopProbe serviceQuiet(service.loop(), 200);
    // Nor is the X server's own turn: a change takes two of its answers (the
    // list, and what the new window tells).
    Clock::duration twoAnswers{};
    for (int i = 0; i < 20; ++i) {
        const auto asked = Clock::now();
        windowManager.sync();
        windowManager.sync();
        twoAnswers = std::max(twoAnswers, Clock::now() - asked);
    }
    const auto mainIdle = mainQuiet.done();
    const auto serviceIdle = serviceQuiet.done();

    LoopProbe mainProbe(main.loop());
    LoopProbe serviceProbe(service.loop());
    const auto launched = windowManager.openWindow(0, 0, 10, 10, false);
    windowManager.setPid(launched, ::getpid());
    listed.push_back(launched);
    windowManager.setClientList(listed);
    EXPECT_TRUE(hears({"launched " + std::to_string(::getpid())}));
    listed.erase(listed.begin());
    windowManager.setClientList(listed);
    EXPECT_TRUE(hears({"launched " + std::to_string(::getpid()), "ended 3000000"}));
    const auto mainWorst = mainProbe.finish();
    const auto serviceWorst = serviceProbe.finish();

    EXPECT_LT(mainWorst, mainIdle + paced(std::chrono::milliseconds(100))) << "the main loop";
    EXPECT_LT(serviceWorst, serviceIdle + twoAnswers + paced(std::chrono::milliseconds(100))) << "the X11 loop";
    EXPECT_EQ(workspace.runningApplications().size(), 2000u);
    main.call([&] {
        observers.clear();
        watcher.reset();
        return true;
    });
}

}  // namespace
}  // namespace kestrilo::testing
