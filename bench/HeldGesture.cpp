// What a held gesture costs while a virtual mouse streams raw motion, beside
// the floor of this machine (one bare eventfd wake-up of a thread) and beside
// the simulated desktop's own share, all in one run.
//
// The stream: one report at a fixed rate (1 kHz, and 8 kHz as a gaming mouse
// sends), played by a feeder thread "bench feed" that stands for the mouse,
// from the simulated device through the HID thread and the mouse service to
// the input thread's hold. The CPU time of every thread is read from /proc by
// its name, so the program's own threads ("Kestrilo HID", "Kestrilo input",
// "Kestrilo mouse") are told apart from the feeder. Wake-ups are their
// voluntary context switches; allocations are counted per thread.
//
// Counters of the stream, per report: program_ns (CPU of the program's
// threads), floor_ns (the woken thread's CPU for one bare eventfd wake at the
// same rate) and ratio = program_ns / floor_ns; two_hop_ratio, the same
// against the floor of a report that wakes one thread which wakes a second
// (the least any hand-over from the HID thread to the input thread costs,
// two_hop_floor_ns of the floor benchmark); allocs (program threads) and
// input_allocs (input thread alone); wakes (program threads), hid_wakes and
// input_wakes; sim_allocs (the feeder, which runs the simulated device) and
// feed_ns (the feeder's CPU: the simulated device and the feeder's own timed
// wake-up).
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

#include "app/input/InputLoop.h"
#include "bench/AllocationCount.h"
#include "bench/DivertedMouse.h"
#include "core/model/AppSettings.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/ControlCommands.h"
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

constexpr long kReportsPerRun = 4000;
Clock::duration periodOf(benchmark::State& state) { return std::chrono::nanoseconds(1'000'000'000 / state.range(0)); }

double floorNanos[2];        // by rate: 1 kHz, 8 kHz
double twoHopFloorNanos[2];  // the same for a chain of two threads
int rateSlot(benchmark::State& state) { return state.range(0) >= 8000 ? 1 : 0; }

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
    const ThreadTotals before = readThreads({"bench floor"});
    feed(kReportsPerRun, periodOf(state), [&](long) { wake(fds[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ThreadTotals after = readThreads({"bench floor"});
    quit.store(true);
    for (int fd : fds) wake(fd);
    for (auto& t : chain) t.join();
    for (int fd : fds) close(fd);
    return {(after.cpuNanos - before.cpuNanos) / kReportsPerRun, (after.wakes - before.wakes)};
}

// The floor: one bare eventfd wake of a sleeping thread per report; beside
// it, the floor of a hand-over from one woken thread to another.
void HeldGesture_FloorEventfdWake(benchmark::State& state) {
    for (auto _ : state) {
        const ThreadTotals one = wakeChain(state, 1);
        const ThreadTotals two = wakeChain(state, 2);
        floorNanos[rateSlot(state)] = static_cast<double>(one.cpuNanos);
        twoHopFloorNanos[rateSlot(state)] = static_cast<double>(two.cpuNanos);
        state.counters["floor_ns"] = static_cast<double>(one.cpuNanos);
        state.counters["wakes"] = static_cast<double>(one.wakes) / kReportsPerRun;
        state.counters["two_hop_floor_ns"] = static_cast<double>(two.cpuNanos);
        state.counters["two_hop_wakes"] = static_cast<double>(two.wakes) / kReportsPerRun;
    }
}

// The program: a virtual MX Master with its gesture button held and
// diverted, its motion through the HID thread and the mouse service to the
// input loop's hold. Members end in reverse: the service, then the loop.
struct HeldDesk {
    platform::SimDesktop desktop{
        platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr}};
    InputLoop input{EngineConfig{}, desktop.input()};
    bool started = false;
    bench::DivertedMouse mouse{[this](MouseService& service) {
        service.onButton = [this](const std::string& button, bool down, const std::optional<std::string>& id) {
            if (down) {
                input.press(button, id);
            } else {
                input.release(button);
            }
        };
        service.onMove = [this](double dx, double dy) { input.externalMove(dx, dy); };
        started = input.start();
    }};
};

struct Snapshot {
    ThreadTotals program;
    ThreadTotals hid;
    ThreadTotals input;
    std::uint64_t allocs[bench::countedSlots];
    static Snapshot take() {
        Snapshot s{readThreads({bench::countedNames[0], bench::countedNames[1], bench::countedNames[2]}),
                   readThreads({bench::countedNames[0]}), readThreads({bench::countedNames[1]}), {}};
        for (int i = 0; i < bench::countedSlots; ++i) s.allocs[i] = bench::allocations(static_cast<Counted>(i));
        return s;
    }
    std::uint64_t allocsSince(const Snapshot& before, Counted which) const {
        return allocs[static_cast<int>(which)] - before.allocs[static_cast<int>(which)];
    }
};

void HeldGesture_StreamWhileHeld(benchmark::State& state) {
    HeldDesk desk;
    if (!desk.started) {
        state.SkipWithError("the input loop did not start");
        return;
    }
    desk.mouse.press();
    // Let the press reach the hold before the stream starts.
    for (int i = 0; i < 1000 && !desk.input.holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!desk.input.holding()) {
        state.SkipWithError("the gesture button press did not start a hold");
        return;
    }
    for (auto _ : state) {
        const Snapshot before = Snapshot::take();
        // Back and forth, so that the hold stays below every threshold and
        // each report is a step of a live hold.
        const long long feedCpu =
            feed(kReportsPerRun, periodOf(state), [&](long i) { desk.mouse.move(i % 2 ? 3 : -3, 0); });
        // The last reports may still be on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const Snapshot after = Snapshot::take();
        const double reports = kReportsPerRun;
        const auto per = [&](auto n) { return static_cast<double>(n) / reports; };
        const double program = per(after.program.cpuNanos - before.program.cpuNanos);
        state.counters["program_ns"] = program;
        state.counters["wakes"] = per(after.program.wakes - before.program.wakes);
        state.counters["hid_wakes"] = per(after.hid.wakes - before.hid.wakes);
        state.counters["input_wakes"] = per(after.input.wakes - before.input.wakes);
        state.counters["allocs"] = per(after.allocsSince(before, Counted::hid) +
                                       after.allocsSince(before, Counted::input) +
                                       after.allocsSince(before, Counted::mouse));
        state.counters["input_allocs"] = per(after.allocsSince(before, Counted::input));
        state.counters["sim_allocs"] = per(after.allocsSince(before, Counted::feed));
        state.counters["feed_ns"] = per(feedCpu);
        const double floor = floorNanos[rateSlot(state)];
        if (floor > 0) {
            state.counters["floor_ns"] = floor;
            state.counters["ratio"] = program / floor;
        }
        const double twoHops = twoHopFloorNanos[rateSlot(state)];
        if (twoHops > 0) state.counters["two_hop_ratio"] = program / twoHops;
    }
    if (!desk.input.holding()) state.SkipWithError("the hold ended during the stream");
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

BENCHMARK(HeldGesture_FloorEventfdWake)->Arg(1000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HeldGesture_StreamWhileHeld)->Arg(1000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Simulator_HidReport)->Unit(benchmark::kMicrosecond);
BENCHMARK(Simulator_EventRoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(Simulator_ControlCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
