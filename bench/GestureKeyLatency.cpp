// How long after the HID report that ends a gesture its key arrives where an
// application reads it, on the two desktops: the virtual MX Master (receiver
// "bolt", index 1) behind a started mouse service, its gesture button held
// and moved up, then released; the bound combination Ctrl+Shift+T runs
// through the engine and the action runner.
//
//   GestureKeyLatency_Simulated  until the simulated desktop delivers the
//                                key down to the applications;
//   GestureKeyLatency_X11        until a client of a real X server (an Xvfb
//                                this program starts) reads the key press in
//                                its focused window.
//
// The time of each iteration is the release report to the key's arrival
// (manual time); the press and the motion before it are not counted. Needs
// Xvfb for the second (scripts/setup installs it) and KESTRILO_SOURCE_DIR
// set to the checkout (or the checkout as the working folder).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "app/shell/MouseRoad.h"
#include "bench/DivertedMouse.h"
#include "core/model/AppSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Desktop.h"

// Last: its macros (Bool, Status) would clash with the names above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace kestrilo;
using Clock = std::chrono::steady_clock;

AppSettings gestureSettings() {
    AppSettings s;
    s.fireWhileHolding = false;
    ButtonConfig gesture;
    gesture.up = GestureAction::keys("Ctrl+Shift+T", "Reopen tab");
    s.buttons[std::string(AppSettings::gesture)] = gesture;
    return s;
}

// The engine fed by the diverted virtual mouse.
struct Road {
    explicit Road(platform::Desktop& desktop)
        : actions(std::make_shared<ActionRunner>(desktop.inputEvents(), desktop.workspace())),
          engine(std::make_shared<GestureEngine>(gestureSettings(), desktop, actions, platform::systemClock(),
                                                 mainLoop)) {}

    bool start() {
        if (!engine->start()) return false;
        mouse = std::make_unique<bench::DivertedMouse>([this](MouseService& service) { MouseRoad::connect(service, engine); });
        return true;
    }
    ~Road() {
        mouse.reset();
        engine->stop();
        actions->drain();
    }
    // Press and move up: the gesture waits for its release.
    void holdUp() {
        mouse->press();
        for (int i = 0; i < 8; ++i) mouse->move(0, -60);
    }

    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::create("main");
    std::shared_ptr<ActionRunner> actions;
    std::shared_ptr<GestureEngine> engine;
    std::unique_ptr<bench::DivertedMouse> mouse;
};

void GestureKeyLatency_Simulated(benchmark::State& state) {
    platform::SimDesktop desktop(platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr});
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<Clock::time_point> at;
    auto delivered = desktop.input().onDelivered([&](const platform::InputEvent& event) {
        if (event.type != platform::InputEventType::keyDown) return;
        std::lock_guard guard(lock);
        if (!at) at = Clock::now();
        arrived.notify_all();
    });
    Road road(desktop);
    if (!road.start()) {
        state.SkipWithError("the event tap could not be installed");
        return;
    }
    for (auto _ : state) {
        road.holdUp();
        {
            std::lock_guard guard(lock);
            at.reset();
        }
        const auto start = Clock::now();
        road.mouse->release();
        std::unique_lock guard(lock);
        if (!arrived.wait_for(guard, std::chrono::seconds(5), [&] { return at.has_value(); })) {
            state.SkipWithError("no key arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*at - start).count());
        guard.unlock();
        road.actions->drain();
        desktop.input().idle().wait();
    }
}
BENCHMARK(GestureKeyLatency_Simulated)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An Xvfb of this program's own, and a focused window of a client of it.
class XServer {
public:
    XServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
        const bool spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c;
        while (spawned && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!spawned) pid_ = -1;
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() {
        if (client_) XCloseDisplay(client_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

    // A window with the focus; answers whether it is up.
    bool openWindow() {
        client_ = XOpenDisplay(display_.c_str());
        if (!client_) return false;
        Window w = XCreateSimpleWindow(client_, DefaultRootWindow(client_), 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(client_, w, KeyPressMask | KeyReleaseMask);
        XMapRaised(client_, w);
        XSync(client_, False);
        XSetInputFocus(client_, w, RevertToPointerRoot, CurrentTime);
        XSync(client_, False);
        return true;
    }
    // Waits for the next key press or release; answers when it was read.
    std::optional<Clock::time_point> next(int type) {
        for (;;) {
            while (XPending(client_) > 0) {
                XEvent e;
                XNextEvent(client_, &e);
                if (e.type == type) return Clock::now();
            }
            pollfd p{ConnectionNumber(client_), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    Display* client_ = nullptr;
};

void GestureKeyLatency_X11(benchmark::State& state) {
    XServer server;
    if (server.display().empty() || !server.openWindow()) {
        state.SkipWithError("Xvfb could not be started");
        return;
    }
    platform::SimDesktop sim(platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr});
    auto desktop = platform::X11Desktop::open(
        {.display = server.display(), .clock = platform::systemClock(), .opener = &sim.workspace(), .menuBar = &sim.menuBar()});
    if (!desktop) {
        state.SkipWithError(desktop.error().message.c_str());
        return;
    }
    {
        Road road(**desktop);
        if (!road.start()) {
            state.SkipWithError("the event tap could not be installed");
            return;
        }
        for (auto _ : state) {
            road.holdUp();
            const auto start = Clock::now();
            road.mouse->release();
            const auto at = server.next(KeyPress);
            if (!at) {
                state.SkipWithError("no key arrived");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(*at - start).count());
            // The rest of the combination: two more presses, three releases.
            for (int i = 0; i < 2; ++i) (void)server.next(KeyPress);
            for (int i = 0; i < 3; ++i) (void)server.next(KeyRelease);
        }
    }
}
BENCHMARK(GestureKeyLatency_X11)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
