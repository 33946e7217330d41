// The cost of handing work to a run loop, and of one event's road through an
// event tap on a loop thread of the simulated desktop.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/SimDesktop.h"

namespace {

using namespace kestrilo::platform;

// The order of the members matters: `loop` must exist before `thread` copies its pointer. The
// destructor stops the loop before joining, since the join returns once `run` does.
struct LoopOnThread {
    std::shared_ptr<RunLoop> loop = RunLoop::create("bench");
    std::thread thread = Thread::start("bench", QualityOfService::userInteractive, [l = loop] { l->run(); });
    ~LoopOnThread() {
        loop->stop();
        thread.join();
    }
};

void performRoundTrip(benchmark::State& state) {
    LoopOnThread on;
    for (auto _ : state) {
        // Made anew each turn, as a promise can be set once. The wait keeps it alive while the
        // block on the loop thread refers to it.
        std::promise<void> done;
        auto ran = done.get_future();
        on.loop->perform([&done] { done.set_value(); });
        ran.wait();
    }
}
BENCHMARK(performRoundTrip);

void performBurst(benchmark::State& state) {
    LoopOnThread on;
    const auto count = state.range(0);
    for (auto _ : state) {
        std::promise<void> done;
        auto ran = done.get_future();
        // For 1000 this posts 999 empty blocks, and the one after them sets the promise. The wait
        // covers the whole burst as long as the loop runs blocks in the order they were posted.
        for (std::int64_t i = 0; i + 1 < count; ++i) on.loop->perform([] {});
        on.loop->perform([&done] { done.set_value(); });
        ran.wait();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(performBurst)->Arg(1000);

void eventThroughATap(benchmark::State& state) {
    // Declared first so that it outlives the loop thread and the tap, which are destroyed before
    // it.
    SimDesktop desktop(SimDesktop::Options{.clock = systemClock(), .trusted = true, .addressOpener = nullptr});
    LoopOnThread on;
    auto tap = desktop.input().createTap(EventTap::Location::session, EventTap::Placement::headInsert,
                                         EventTap::Options::defaultFilter, eventMaskBit(InputEventType::mouseMoved),
                                         [](const InputEvent& e) { return e; });
    (*tap)->attach(on.loop);
    // Waits for each move before sending the next, so the figure is one event's full trip and not
    // the rate of a queue.
    for (auto _ : state) benchmark::DoNotOptimize(desktop.input().moveMouse(1, 0).wait());
}
BENCHMARK(eventThroughATap);

}  // namespace
