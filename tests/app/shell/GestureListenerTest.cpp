// The engine's listener: what reaches the main loop and the page, in which
// order, and what the statistics count, with and without a page.

#include "app/shell/GestureListener.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/stats/StatsStore.h"
#include "platform/runtime/ManualClock.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

struct Case {
    const char* name;
    // D down, U up with a result, P passthrough, M a move (numbered from 1,
    // its dx is its number), o / x a page comes / goes, . the main loop runs.
    const char* steps;
    // What the page shows, in order.
    const char* shown;
    // How many blocks were waiting on the main loop at each run.
    std::vector<std::uint64_t> queuedAtRuns;
};

class GestureListenerTest : public ::testing::TestWithParam<Case> {};

TEST_P(GestureListenerTest, ThePageDrawsTheLatestMoveInOrderAndTheStatisticsSeeEverything) {
    const Case& c = GetParam();
    testing::TemporaryFolder folder;
    auto clock = std::make_shared<platform::ManualClock>();
    auto stats = std::make_shared<StatsStore>(folder.path(), Calendar::inCurrentZone());
    auto loop = platform::RunLoop::create("main", clock);
    std::string shown;
    auto listener = GestureListener::create(stats, clock, loop, [&](const GestureEvent& event) {
        if (!shown.empty()) shown += ' ';
        shown += event.phase == GestureEvent::Phase::move ? "M" + std::to_string(static_cast<int>(event.dx))
                                                          : std::string(1, static_cast<char>(std::toupper(event.phase[0])));
    });
    const auto event = [](std::string_view phase, double dx, std::optional<GestureResult> result) {
        return GestureEvent{"gesture", std::string(phase), dx, 0, 0.5, result, std::nullopt};
    };

    int moves = 0;
    std::map<std::string, std::int64_t> counted;  // what the statistics should hold
    std::uint64_t ranUpTo = 0;
    std::vector<std::uint64_t> queuedAtRuns;
    for (const char step : std::string_view(c.steps)) {
        switch (step) {
        case 'D': listener->heard(event(GestureEvent::Phase::down, 0, std::nullopt)); break;
        case 'U':
            listener->heard(event(GestureEvent::Phase::up, moves, GestureResult::left));
            ++counted["gesture.left"];
            break;
        case 'P':
            listener->heard(event(GestureEvent::Phase::passthrough, 0, std::nullopt));
            ++counted["gesture.paused"];
            break;
        case 'M': listener->heard(event(GestureEvent::Phase::move, ++moves, std::nullopt)); break;
        case 'o': listener->setPageShown(true); break;
        case 'x': listener->setPageShown(false); break;
        case '.':
            queuedAtRuns.push_back(loop->performedCount() - ranUpTo);
            ranUpTo = loop->performedCount();
            loop->runUntilIdle();
            break;
        default: break;
        }
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(queuedAtRuns, c.queuedAtRuns);
    const auto days = stats->snapshot().gestures;
    ASSERT_EQ(days.size(), counted.empty() ? 0u : 1u);
    if (!counted.empty()) EXPECT_EQ(days.begin()->second, counted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GestureListenerTest,
    ::testing::Values(
        Case{"NoPageKeepsMovesOnTheInputThread", "DMMMMMU.MMMPMM.", "D U P", {2, 1}},
        Case{"MovesWhileTheLoopIsBusyWaitAsOne", "oD.MMMMM.M.", "D M5 M6", {1, 1, 1}},
        Case{"AMoveBeforeTheUpIsShownBeforeIt", "oD.MMMU.", "D M3 U", {1, 2}},
        Case{"MovesBehindAnUpWaitForItsTurn", "oDMM.MUDMM.", "D M2 U D M5", {1, 3}},
        Case{"APageThatGoesTakesNoFurtherMoves", "oD.MMxMM.oM.", "D M2 M5", {1, 1, 1}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrilo
