// The gesture road's inner loop: one hold of 200 pieces of motion, as the
// input thread sees it. Every piece goes through `move`; like a "move" event,
// each also reads `leaning` and `progress`; the hold ends with `release`.

#include <benchmark/benchmark.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "core/gesture/HoldTracker.h"

namespace kestrilo {
namespace {

constexpr int steps = 200;
constexpr double threshold = 40;  // the default 4 mm

// Right for the first half, then up, with a slight wobble so the corner keeps
// following the first stroke until the turn.
std::vector<std::pair<double, double>> rightThenUp() {
    std::vector<std::pair<double, double>> motion;
    for (int i = 0; i < steps; ++i) {
        const double wobble = std::sin(i * 0.7) * 0.4;
        motion.emplace_back(i < steps / 2 ? std::pair{1.5, wobble} : std::pair{wobble, -1.5});
    }
    return motion;
}

void hold(benchmark::State& state, bool fireWhileHolding, std::set<GestureResult> shapes) {
    const auto motion = rightThenUp();
    for (auto _ : state) {
        HoldTracker tracker(threshold, fireWhileHolding, shapes);
        for (const auto& [dx, dy] : motion) {
            benchmark::DoNotOptimize(tracker.move(dx, dy));
            benchmark::DoNotOptimize(tracker.leaning());
            benchmark::DoNotOptimize(tracker.progress());
        }
        benchmark::DoNotOptimize(tracker.release());
    }
    state.SetItemsProcessed(state.iterations() * steps);
}

void BM_HoldAtRelease(benchmark::State& state) {
    hold(state, false, {GestureResult::rightUp, GestureResult::rightDown, GestureResult::leftUp});
}

// Waits for the second stroke of an enabled shape and fires it mid-hold;
// the rest of the motion is then ignored.
void BM_HoldFiringWhileHolding(benchmark::State& state) {
    hold(state, true, {GestureResult::rightUp, GestureResult::rightDown, GestureResult::leftUp});
}

// Every shape enabled: the largest set `firing` looks through while waiting.
void BM_HoldAllShapesWhileHolding(benchmark::State& state) {
    std::set<GestureResult> all;
    for (GestureResult r : gesture_result::all)
        if (!isSingle(r)) all.insert(r);
    hold(state, true, std::move(all));
}

BENCHMARK(BM_HoldAtRelease);
BENCHMARK(BM_HoldFiringWhileHolding);
BENCHMARK(BM_HoldAllShapesWhileHolding);

}  // namespace
}  // namespace kestrilo
