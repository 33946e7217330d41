// What one hand-over to a run loop costs on the loop's side: heap
// allocations per turn (counted by replacing the global allocator in this
// program) and the time of a perform that wakes a sleeping loop, beside the
// floor of one bare eventfd wake-up between two threads.

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "bench/AllocationCount.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace {

using namespace kestrilo::platform;

// A loop on its own thread with one fd watch, as the HID thread has.
struct LoopOnThread {
    std::shared_ptr<RunLoop> loop = RunLoop::create("bench");
    int idleFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Subscription watch = loop->watch(idleFd, POLLIN, [](short) {});
    std::thread thread;
    LoopOnThread() {
        thread = Thread::start("bench", QualityOfService::userInteractive, [l = loop] { l->run(); });
    }
    ~LoopOnThread() {
        loop->stop();
        thread.join();
        close(idleFd);
    }
};

// Each iteration hands one block (no captures that allocate) to the sleeping
// loop and waits until it ran: the loop wakes, takes the block, runs it and
// polls again.
void performToASleepingLoop(benchmark::State& state) {
    LoopOnThread on;
    std::atomic<std::uint64_t> ran{0};
    std::uint64_t before = 0;
    std::uint64_t counted = 0;
    for (auto _ : state) {
        const auto target = ran.load() + 1;
        before = kestrilo::bench::allAllocations();
        (void)on.loop->perform([&ran] { ran.fetch_add(1); });
        while (ran.load() < target) std::this_thread::yield();
        counted += kestrilo::bench::allAllocations() - before;
    }
    state.counters["allocs/turn"] = benchmark::Counter(static_cast<double>(counted) / state.iterations());
}
BENCHMARK(performToASleepingLoop);

// The floor: one eventfd write that wakes a thread blocked in read.
void bareEventfdWake(benchmark::State& state) {
    const int there = eventfd(0, EFD_CLOEXEC);
    const int back = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> done{false};
    std::thread echo([&] {
        std::uint64_t v = 0;
        while (::read(there, &v, sizeof v) == sizeof v && !done.load()) {
            v = 1;
            (void)!::write(back, &v, sizeof v);
        }
    });
    for (auto _ : state) {
        std::uint64_t v = 1;
        (void)!::write(there, &v, sizeof v);
        (void)!::read(back, &v, sizeof v);
    }
    done.store(true);
    std::uint64_t v = 1;
    (void)!::write(there, &v, sizeof v);
    echo.join();
    close(there);
    close(back);
}
BENCHMARK(bareEventfdWake);

}  // namespace
