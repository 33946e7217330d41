// What a held gesture costs while a virtual mouse streams raw motion, beside
// the floor of this machine: one bare eventfd wake-up of a thread.
//
// Each figure comes from one stream of reports at a fixed rate (1 kHz, and
// 8 kHz as a gaming mouse sends), fed by a thread that plays the mouse. The
// CPU time of every thread is read from /proc by its name, so the program's
// own threads ("Kestrilo HID", "Kestrilo input", "Kestrilo mouse") are told
// apart from the feeder, which stands for the simulated device and whose CPU
// is reported as the simulated desktop's share. Allocations are counted per
// thread with a counting operator new; wake-ups are the voluntary context
// switches of the program's threads.
//
// Counters, per report: program_ns (CPU of the program's threads), wakes
// (of all of them; input_wakes of the input thread alone), allocs (and
// input_allocs of the input thread alone), sim_ns (the feeder's CPU); floor_ns is the woken thread's CPU for
// one bare eventfd wake at the same rate, and ratio is program_ns / floor_ns.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/input/InputLoop.h"
#include "app/mouse/MouseService.h"
#include "core/model/AppSettings.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHid.h"

namespace {

// Threads whose allocations are counted, by name; every other thread lands
// in the last slot.
constexpr const char* kProgramThreads[] = {"Kestrilo HID", "Kestrilo input", "Kestrilo mouse"};
constexpr int kOther = 3;
std::atomic<long> allocations[kOther + 1];

int slotOfThisThread() {
    thread_local int slot = -1;
    if (slot >= 0) return slot;
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    for (int i = 0; i < kOther; ++i) {
        if (std::strncmp(name, kProgramThreads[i], 15) == 0) return slot = i;
    }
    return kOther;  // looked up again next time: the name may be set later
}

}  // namespace

// GCC sees through the replaced operators into malloc and free and takes the
// pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations[slotOfThisThread()].fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestrilo;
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

double floorNanos[2];  // by rate: 1 kHz, 8 kHz
int rateSlot(benchmark::State& state) { return state.range(0) >= 8000 ? 1 : 0; }

// The floor: a thread that sleeps in poll on an eventfd, woken for every
// report and doing nothing else.
void HeldGesture_FloorEventfdWake(benchmark::State& state) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (auto _ : state) {
        std::atomic<bool> quit{false};
        std::atomic<bool> named{false};
        std::thread woken = platform::Thread::start("bench floor", platform::QualityOfService::userInteractive, [&] {
            named.store(true);
            pollfd p{fd, POLLIN, 0};
            while (!quit.load()) {
                if (::poll(&p, 1, -1) <= 0) continue;
                std::uint64_t n = 0;
                [[maybe_unused]] auto got = ::read(fd, &n, sizeof n);
            }
        });
        while (!named.load()) std::this_thread::yield();
        const auto wakeOnce = [fd] {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
        };
        const ThreadTotals before = readThreads({"bench floor"});
        feed(kReportsPerRun, periodOf(state), [&](long) { wakeOnce(); });
        const ThreadTotals after = readThreads({"bench floor"});
        quit.store(true);
        wakeOnce();
        woken.join();
        const double perReport = static_cast<double>(after.cpuNanos - before.cpuNanos) / kReportsPerRun;
        floorNanos[rateSlot(state)] = perReport;
        state.counters["floor_ns"] = perReport;
        state.counters["wakes"] = static_cast<double>(after.wakes - before.wakes) / kReportsPerRun;
    }
    close(fd);
}

// The program: a virtual MX Master with its gesture button held and diverted,
// raw motion from the simulated device through the HID thread and the mouse
// service to the input thread's hold.
struct HeldDesk {
    HeldDesk() {
        const char* root = std::getenv("KESTRILO_SOURCE_DIR");
        (void)hid->loadScenarioFile(std::string(root ? root : ".") + "/resources/sim/devices.json");
        service = MouseService::create(true, hid);
        service->onDevicesChanged = [this](const std::vector<MouseInfo>& mice) {
            for (const auto& m : mice) {
                if (m.id != "c548-1" || m.divertedButtons.empty()) continue;
                std::lock_guard lock(mutex);
                diverted = true;
                changed.notify_all();
            }
        };
        service->onButton = [this](const std::string& button, bool down, const std::optional<std::string>& id) {
            if (down) {
                input.press(button, id);
            } else {
                input.release(button);
            }
        };
        service->onMove = [this](double dx, double dy) { input.externalMove(dx, dy); };
        service->setDiverting(true, false);
        started = input.start();
        service->start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return diverted; });
    }
    ~HeldDesk() {
        service->stop();
        input.stop();
    }

    platform::SimDesktop desktop{
        platform::SimDesktop::Options{.clock = platform::systemClock(), .trusted = true, .addressOpener = nullptr}};
    InputLoop input{EngineConfig{}, desktop.input()};
    std::shared_ptr<platform::sim::SimHid> hid = platform::sim::SimHid::create();
    std::shared_ptr<MouseService> service;
    std::mutex mutex;
    std::condition_variable changed;
    bool diverted = false;
    bool started = false;
};

void HeldGesture_StreamWhileHeld(benchmark::State& state) {
    HeldDesk desk;
    if (!desk.started) {
        state.SkipWithError("the input loop did not start");
        return;
    }
    (void)desk.hid->press("bolt", 1, 0x00C3);
    // Let the press reach the hold before the stream starts.
    for (int i = 0; i < 1000 && !desk.input.holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!desk.input.holding()) {
        state.SkipWithError("the gesture button press did not start a hold");
        return;
    }
    for (auto _ : state) {
        const auto threads = {kProgramThreads[0], kProgramThreads[1], kProgramThreads[2]};
        const ThreadTotals before = readThreads(threads);
        const ThreadTotals inputBefore = readThreads({kProgramThreads[1]});
        long allocsBefore[kOther];
        for (int i = 0; i < kOther; ++i) allocsBefore[i] = allocations[i].load();
        // Back and forth, so that the hold stays below every threshold and
        // each report is a step of a live hold.
        const long long simCpu = feed(kReportsPerRun, periodOf(state),
                                      [&](long i) { (void)desk.hid->move("bolt", 1, i % 2 ? 3 : -3, 0); });
        // The last reports may still be on their way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ThreadTotals after = readThreads(threads);
        const ThreadTotals inputAfter = readThreads({kProgramThreads[1]});
        long allocs[kOther];
        for (int i = 0; i < kOther; ++i) allocs[i] = allocations[i].load() - allocsBefore[i];
        const double reports = kReportsPerRun;
        const double program = static_cast<double>(after.cpuNanos - before.cpuNanos) / reports;
        state.counters["program_ns"] = program;
        state.counters["wakes"] = static_cast<double>(after.wakes - before.wakes) / reports;
        state.counters["input_wakes"] = static_cast<double>(inputAfter.wakes - inputBefore.wakes) / reports;
        state.counters["allocs"] = static_cast<double>(allocs[0] + allocs[1] + allocs[2]) / reports;
        state.counters["input_allocs"] = static_cast<double>(allocs[1]) / reports;
        state.counters["sim_ns"] = static_cast<double>(simCpu) / reports;
        const double floor = floorNanos[rateSlot(state)];
        if (floor > 0) {
            state.counters["floor_ns"] = floor;
            state.counters["ratio"] = program / floor;
        }
    }
    if (!desk.input.holding()) state.SkipWithError("the hold ended during the stream");
    (void)desk.hid->release("bolt", 1, 0x00C3);
}

BENCHMARK(HeldGesture_FloorEventfdWake)->Arg(1000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HeldGesture_StreamWhileHeld)->Arg(1000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
