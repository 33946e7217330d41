// From a diverted control's raw-motion report of a virtual MX Master to the
// mouse service's onMove hook: the HID thread's delivery, reply matching
// skipped for a device event, the controls lookup and the unit conversion.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "bench/DivertedMouse.h"

namespace {

using namespace kestrilo;

void BM_RawMotionToOnMove(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    long moves = 0;
    bench::DivertedMouse mouse([&](MouseService& service) {
        service.onMove = [&](double, double) {
            std::lock_guard lock(mutex);
            ++moves;
            changed.notify_all();
        };
    });
    mouse.press();
    long expected = 0;
    for (auto _ : state) {
        mouse.move(3, -2);
        ++expected;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return moves >= expected; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMotionToOnMove);

}  // namespace
