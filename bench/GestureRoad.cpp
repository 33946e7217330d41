// The whole road of one back-button gesture on the simulated desktop: a press
// injected at the hardware, 50 motions, the release, each through the event
// tap onto the input thread and the engine, up to the key events that the
// action runner posts (and that pass the tap once more). Reports the time per
// gesture.

#include <benchmark/benchmark.h>

#include <memory>

#include "app/input/ActionRunner.h"
#include "app/input/GestureEngine.h"
#include "core/model/AppSettings.h"
#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimDesktop.h"

namespace {

using namespace kestrilo;

void GestureRoad_PressFiftyMotionsRelease(benchmark::State& state) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop desktop(platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr});
    auto mainLoop = platform::RunLoop::create("main", clock);
    auto actions = std::make_shared<ActionRunner>(desktop.inputEvents(), desktop.workspace());
    AppSettings settings;
    settings.fireWhileHolding = false;
    settings.freezeCursor = false;
    GestureEngine engine(settings, desktop, actions, clock, mainLoop);
    engine.setOnGesture([](const GestureEvent& event) {
        auto dx = event.dx;  // a copy: the const-reference DoNotOptimize is deprecated in Benchmark 1.9
        benchmark::DoNotOptimize(dx);
    });
    if (!engine.start()) {
        state.SkipWithError("the event tap could not be installed");
        return;
    }
    auto& input = desktop.input();
    std::size_t posted = 0;
    for (auto _ : state) {
        input.pressButton(3);
        for (int i = 0; i < 50; ++i) input.moveMouse(2, 0);
        auto released = input.releaseButton(3).wait();
        benchmark::DoNotOptimize(released);
        actions->drain();       // the key combination of "right" has been posted...
        input.idle().wait();    // ...and both key events have passed the tap
        posted += input.posted().size();
        input.clearRecords();
    }
    engine.stop();
    if (posted != 2 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a gesture did not post its keys");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("per gesture: press, 50 motions, release, 2 posted keys");
}
BENCHMARK(GestureRoad_PressFiftyMotionsRelease)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
