// What a held gesture costs while a virtual mouse streams raw motion, beside
// the floor of this machine measured in the same repetition, and beside the
// simulated desktop's own share, all in one run.
//
// The stream: one report at a fixed rate (1 kHz, and 8 kHz as a gaming mouse
// sends), played by a feeder thread "bench feed" that stands for the mouse,
// from the simulated device through the HID thread and the mouse service to
// the gesture engine's hold, whose events reach the program's own listener
// (the statistics, and the page through the main loop), wired as the
// application wires them. The second argument says whether a page is there
// to draw the events (0: none, the window closed or its page not connected;
// 1: one page open). The main loop runs on a thread "bench main", and the
// page's part of a shown event (encoding the "gesture" message into the
// script that reaches the page) is done there.
//
// The CPU time of every thread is read from /proc by its name, so the
// program's own threads ("Kestrilo HID", "Kestrilo input", "Kestrilo
// mouse") are told apart from the feeder and the main loop. Wake-ups are
// their voluntary context switches; allocations are counted per thread.
//
// Each repetition (one iteration) measures its floor first and then the
// stream, at the same rate: the floor is one bare eventfd wake of a sleeping
// thread per report, and the two-hop floor a report that wakes one thread
// which wakes a second (the least any hand-over from the HID thread to the
// input thread costs). Run with repetitions (5 by default) the rows show the
// ratio of every repetition and then its median; load1 is the load average
// of the machine when the repetition ended.
//
// Counters of the stream, per report: program_ns (CPU of the program's
// threads), floor_ns and two_hop_floor_ns, ratio = program_ns / floor_ns and
// two_hop_ratio = program_ns / two_hop_floor_ns; allocs (program threads),
// input_allocs and hid_allocs; wakes (program threads), hid_wakes and
// input_wakes; main_wakes and main_allocs (the main loop: the page's share,
// and the guard's sampling); shown (events the page drew, per report);
// sim_allocs (the feeder, which runs the simulated device) and feed_ns (the
// feeder's CPU: the simulated device and the feeder's own timed wake-up).
//
// The simulated desktop's share, each on its own (CPU time per item is the
// benchmark's time; allocs counts every thread):
//   Simulator_HidReport     one raw-motion report of a virtual mouse, made
//                           and delivered to a device handle's handler;
//   Simulator_EventRoad     one mouse-move event injected and carried
//                           through the input loop's session tap;
//   Simulator_ControlCommand/0 and /1   one "ping" or "hidMove" command and
//                           its answer over the control socket.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/input/GestureEngine.h"
#include "app/input/InputLoop.h"
#include "app/shell/GestureListener.h"
#include "app/shell/MouseRoad.h"
#include "bench/AllocationCount.h"
#include "bench/DivertedMouse.h"
#include "core/model/AppSettings.h"
#include "core/shell/BridgeScript.h"
#include "core/shell/GestureMessage.h"
#include "core/stats/Calendar.h"
#include "core/stats/StatsStore.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/ControlCommands.h"
#include "platform/sim/ControlSocket.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHidCommands.h"

namespace {

using namespace kestrilo;
using bench::Counted;
using Clock = std::chrono::steady_clock;

// CPU nanoseconds and voluntary switches of every thread of this process
// whose name starts with one of `prefixes`.
struct ThreadTotals {
    long long cpuNanos = 0;
    long long wakes = 0;
};

ThreadTotals readThreads(std::initializer_list<const char*> prefixes) {
    ThreadTotals totals;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return totals;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        char name[64] = {};
        if (FILE* f = std::fopen((base + "/comm").c_str(), "re")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = 0;
            std::fclose(f);
        }
        bool wanted = false;
        for (const char* prefix : prefixes) wanted = wanted || std::strncmp(name, prefix, std::strlen(prefix)) == 0;
        if (!wanted) continue;
        if (FILE* f = std::fopen((base + "/schedstat").c_str(), "re")) {
            long long ran = 0;
            if (std::fscanf(f, "%lld", &ran) == 1) totals.cpuNanos += ran;
            std::fclose(f);
        }
        if (FILE* f = std::fopen((base + "/status").c_str(), "re")) {
            char line[256];
            long long switches = 0;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &switches) == 1) totals.wakes += switches;
            }
            std::fclose(f);
        }
    }
    closedir(dir);
    return totals;
}

long long threadCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}

// Calls `report` `count` times, one every `period`, on a thread of its own
// named "bench feed"; answers that thread's CPU time.
template <typename Report>
long long feed(long count, Clock::duration period, Report report) {
    long long cpu = 0;
    std::thread feeder = platform::Thread::start("bench feed", platform::QualityOfService::userInteractive, [&] {
        const long long start = threadCpuNanos();
        auto next = Clock::now();
        for (long i = 0; i < count; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            report(i);
        }
        cpu = threadCpuNanos() - start;
    });
    feeder.join();
    return cpu;
}

Clock::duration periodOf(benchmark::State& state) { return std::chrono::nanoseconds(1'000'000'000 / state.range(0)); }
// Two seconds of reports at 1 kHz, one second at 8 kHz.
long reportsOf(benchmark::State& state) { return state.range(0) >= 8000 ? state.range(0) : 2 * state.range(0); }


// A chain of `length` threads "bench floor", each asleep in poll on an
// eventfd of its own; the first is woken for every report and each wakes
// the next, doing nothing else. Answers their CPU and wake-ups per report.
ThreadTotals wakeChain(benchmark::State& state, int length) {
    std::vector<int> fds;
    for (int i = 0; i < length; ++i) fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const auto wake = [](int fd) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    };
    std::atomic<bool> quit{false};
    std::atomic<int> named{0};
    std::vector<std::thread> chain;
    for (int i = 0; i < length; ++i) {
        chain.push_back(platform::Thread::start("bench floor", platform::QualityOfService::userInteractive, [&, i] {
            named.fetch_add(1);
            pollfd p{fds[i], POLLIN, 0};
            while (!quit.load()) {
                if (::poll(&p, 1, -1) <= 0) continue;
                std::uint64_t n = 0;
                [[maybe_unused]] auto got = ::read(fds[i], &n, sizeof n);
                if (i + 1 < length) wake(fds[i + 1]);
            }
        }));
    }
    while (named.load() < length) std::this_thread::yield();
    const long reports = reportsOf(state);
    const ThreadTotals before = readThreads({"bench floor"});
    feed(reports, periodOf(state), [&](long) { wake(fds[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ThreadTotals after = readThreads({"bench floor"});
    quit.store(true);
    for (int fd : fds) wake(fd);
    for (auto& t : chain) t.join();
    for (int fd : fds) close(fd);
    return {(after.cpuNanos - before.cpuNanos) / reports, (after.wakes - before.wakes)};
}

// The program: a virtual MX Master with its gesture button held and
// diverted, its motion through the HID thread and the mouse service to the
// gesture engine's hold; the engine's events go to the application's
// listener, whose page side runs on the main loop. Members end in reverse:
// the service, the engine, the listener, the main loop.
struct HeldDesk {
    explicit HeldDesk(bool pageOpen) {
        gestures->setPageShown(pageOpen);
        engine->setOnGesture([listener = gestures](const GestureEvent& event) { listener->heard(event); });
    }
    ~HeldDesk() {
        mainLoop->stop();
        mainThread.join();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    HeldDesk(const HeldDesk&) = delete;
    HeldDesk& operator=(const HeldDesk&) = delete;

    static std::filesystem::path freshFolder() {
        std::string folder = (std::filesystem::temp_directory_path() / "kestrilo-bench-XXXXXX").string();
        return mkdtemp(folder.data()) ? std::filesystem::path(folder) : std::filesystem::path();
    }

    std::filesystem::path folder = freshFolder();
    std::shared_ptr<platform::RunLoop> mainLoop = platform::RunLoop::create("bench main");
    std::thread mainThread = platform::Thread::start("bench main", platform::QualityOfService::userInteractive,
                                                     [loop = mainLoop] { loop->run(); });
    platform::SimDesktop desktop{
        platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr}};
    std::atomic<long> shown{0};
    std::shared_ptr<GestureListener> gestures = GestureListener::create(
        std::make_shared<StatsStore>(folder, Calendar::inCurrentZone()), platform::systemClock(), mainLoop,
        [this](const GestureEvent& event) {
            // What the settings window does with it: one script for the page.
            if (auto text = BridgeScript::encode(GestureMessage{event}.toJSON())) {
                benchmark::DoNotOptimize(BridgeScript::receiveCall(*text));
                shown.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::shared_ptr<GestureEngine> engine =
        std::make_shared<GestureEngine>(AppSettings{}, desktop, nullptr, platform::systemClock(), mainLoop);
    bool started = false;
    bench::DivertedMouse mouse{[this](MouseService& service) {
        MouseRoad::connect(service, engine);
        started = engine->start();
    }};
};

struct Snapshot {
    ThreadTotals program;
    ThreadTotals hid;
    ThreadTotals input;
    ThreadTotals main;
    std::uint64_t allocs[bench::countedSlots];
    static Snapshot take() {
        Snapshot s{readThreads({bench::countedNames[0], bench::countedNames[1], bench::countedNames[2]}),
                   readThreads({bench::countedNames[0]}), readThreads({bench::countedNames[1]}),
                   readThreads({"bench main"}), {}};
        for (int i = 0; i < bench::countedSlots; ++i) s.allocs[i] = bench::allocations(static_cast<Counted>(i));
        return s;
    }
    std::uint64_t allocsSince(const Snapshot& before, Counted which) const {
        return allocs[static_cast<int>(which)] - before.allocs[static_cast<int>(which)];
    }
};

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void HeldGesture_StreamWhileHeld(benchmark::State& state) {
    HeldDesk desk(state.range(1) != 0);
    if (!desk.started) {
        state.SkipWithError("the gesture engine did not start");
        return;
    }
    desk.mouse.press();
    // Let the press reach the hold before the stream starts.
    for (int i = 0; i < 1000 && !desk.engine->input().holding(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!desk.engine->input().holding()) {
        state.SkipWithError("the gesture button press did not start a hold");
        return;
    }
    const long reports = reportsOf(state);
    for (auto _ : state) {
        // The floor of this repetition, at the same rate, just before its stream.
        const ThreadTotals one = wakeChain(state, 1);
        const ThreadTotals two = wakeChain(state, 2);

        // A moment of the stream first, so that what grows once in the life
        // of a hold's road (the room of a batch of motion, of a loop's queue)
        // has grown: the figures are the steady state's.
        (void)feed(reports / 8, periodOf(state), [&](long i) { desk.mouse.move(i % 2 ? 3 : -3, 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        const long shownBefore = desk.shown.load();
        const Snapshot before = Snapshot::take();
        // Back and forth, so that the hold stays below every threshold and
        // each report is a step of a live hold.
        const long long feedCpu = feed(reports, periodOf(state), [&](long i) { desk.mouse.move(i % 2 ? 3 : -3, 0); });
        // The last reports may still be on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Snapshot after = Snapshot::take();
        const auto per = [&](auto n) { return static_cast<double>(n) / static_cast<double>(reports); };
        const double program = per(after.program.cpuNanos - before.program.cpuNanos);
        state.counters["program_ns"] = program;
        state.counters["floor_ns"] = static_cast<double>(one.cpuNanos);
        state.counters["two_hop_floor_ns"] = static_cast<double>(two.cpuNanos);
        if (one.cpuNanos > 0) state.counters["ratio"] = program / static_cast<double>(one.cpuNanos);
        if (two.cpuNanos > 0) state.counters["two_hop_ratio"] = program / static_cast<double>(two.cpuNanos);
        state.counters["wakes"] = per(after.program.wakes - before.program.wakes);
        state.counters["hid_wakes"] = per(after.hid.wakes - before.hid.wakes);
        state.counters["input_wakes"] = per(after.input.wakes - before.input.wakes);
        state.counters["main_wakes"] = per(after.main.wakes - before.main.wakes);
        state.counters["allocs"] = per(after.allocsSince(before, Counted::hid) +
                                       after.allocsSince(before, Counted::input) +
                                       after.allocsSince(before, Counted::mouse));
        state.counters["input_allocs"] = per(after.allocsSince(before, Counted::input));
        state.counters["hid_allocs"] = per(after.allocsSince(before, Counted::hid));
        state.counters["main_allocs"] = per(after.allocsSince(before, Counted::main));
        state.counters["shown"] = per(desk.shown.load() - shownBefore);
        state.counters["sim_allocs"] = per(after.allocsSince(before, Counted::feed));
        state.counters["feed_ns"] = per(feedCpu);
        state.counters["load1"] = loadAverage();
    }
    if (!desk.engine->input().holding()) state.SkipWithError("the hold ended during the stream");
    desk.mouse.release();
}

// The simulated HID device alone: a report made by the virtual mouse (on the
// feeder's side) and delivered on a loop that this thread runs (the HID
// thread's side), to a handler that only counts.
void Simulator_HidReport(benchmark::State& state) {
    auto hid = platform::sim::SimHid::create();
    (void)hid->loadScenarioFile(bench::defaultScenarioFile());
    constexpr auto receiver = bench::DivertedMouse::receiver;
    constexpr auto index = bench::DivertedMouse::index;
    constexpr auto control = bench::DivertedMouse::gestureControl;
    (void)hid->editMouse(receiver, index, [](platform::sim::VirtualMouseSpec& mouse) {
        if (auto* c = mouse.control(control)) c->diverted = c->rawXYDiverted = true;
    });
    auto loop = platform::RunLoop::create("bench sim");
    auto manager = hid->createManager();
    manager->setMatching({platform::HidMatching{}});
    manager->schedule(loop);
    long delivered = 0;
    std::vector<platform::Subscription> reports;
    for (const auto& device : manager->devices()) {
        if (!device->open().ok()) continue;
        reports.push_back(device->onInputReport(64, [&](std::uint32_t, std::span<const std::uint8_t>) { ++delivered; }));
    }
    (void)hid->press(receiver, index, control);
    loop->runUntilIdle();
    delivered = 0;
    const std::uint64_t allocsBefore = bench::allAllocations();
    // The loop is run every 64 reports, so that its own poll of the wake-up
    // descriptor, the harness rather than the device, is spread thin.
    long made = 0;
    for (auto _ : state) {
        (void)hid->move(receiver, index, 3, 0);
        if (++made % 64 == 0) loop->runUntilIdle();
    }
    loop->runUntilIdle();
    state.counters["allocs"] = static_cast<double>(bench::allAllocations() - allocsBefore) / state.iterations();
    if (delivered != state.iterations()) state.SkipWithError("a report was not delivered");
    for (auto& s : reports) s.cancel();
    manager->unschedule();
}

// The simulated event road alone: a mouse move through the taps of the
// input loop (its session tap, on the input thread) to the applications.
void Simulator_EventRoad(benchmark::State& state) {
    platform::SimDesktop desktop{
        platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr}};
    InputLoop input{EngineConfig{}, desktop.input()};
    if (!input.start()) {
        state.SkipWithError("the input loop did not start");
        return;
    }
    const std::uint64_t allocsBefore = bench::allAllocations();
    for (auto _ : state) {
        auto outcome = desktop.input().moveMouse(1, 0).wait();
        if (!outcome || !outcome->delivered()) state.SkipWithError("the move was not delivered");
    }
    state.counters["allocs"] = static_cast<double>(bench::allAllocations() - allocsBefore) / state.iterations();
    input.stop();
}

// The control socket alone: one command line and its answer line, served on
// a loop thread "bench control" as the program serves it on its main loop.
void Simulator_ControlCommand(benchmark::State& state) {
    namespace fs = std::filesystem;
    platform::SimDesktop desktop{
        platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr}};
    auto hid = platform::sim::SimHid::create();
    (void)hid->loadScenarioFile(bench::defaultScenarioFile());
    auto hidCommands = platform::sim::SimHidCommands::registerAll(hid, *desktop.commands());
    std::string folder = (fs::temp_directory_path() / "kestrilo-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    auto loop = platform::RunLoop::create("bench control");
    std::thread server = platform::Thread::start("bench control", platform::QualityOfService::userInteractive,
                                                 [loop] { loop->run(); });
    auto socket = platform::ControlSocket::open(fs::path(folder) / "data", loop, desktop.commands());
    if (socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (*socket)->path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string line = state.range(0) == 0
                                         ? "{\"command\":\"ping\"}\n"
                                         : "{\"command\":\"hidMove\",\"device\":\"bolt\",\"dx\":3,\"dy\":0}\n";
            const std::uint64_t allocsBefore = bench::allocations(Counted::control);
            char answer[4096];
            for (auto _ : state) {
                (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                // One answer line per command; it is short enough to come whole.
                std::size_t got = 0;
                while (got == 0 || answer[got - 1] != '\n') {
                    const ssize_t n = ::read(fd, answer + got, sizeof answer - 1 - got);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                answer[got] = 0;
                if (std::strstr(answer, "\"ok\":true") == nullptr) state.SkipWithError("the command failed");
            }
            state.counters["allocs"] =
                static_cast<double>(bench::allocations(Counted::control) - allocsBefore) / state.iterations();
        } else {
            state.SkipWithError("could not connect to the control socket");
        }
        ::close(fd);
        socket->reset();
    } else {
        state.SkipWithError("the control socket did not open");
    }
    loop->stop();
    server.join();
    fs::remove_all(folder);
}

BENCHMARK(HeldGesture_StreamWhileHeld)
    ->ArgNames({"rate", "page"})
    ->ArgsProduct({{1000, 8000}, {0, 1}})
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Simulator_HidReport)->Unit(benchmark::kMicrosecond);
BENCHMARK(Simulator_EventRoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(Simulator_ControlCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
