/*
 * Plays scripted mouse motions through a hold tracker and compares what it reports after each
 * step. A tracker takes its threshold, its firing mode and the enabled shapes at the start, adds
 * up the moves, and names the result either at release or as soon as it is certain. The scripts
 * are short texts that run() parses and turns into a trace of the same length, so a failure shows
 * the step at which the behaviour changed. Two further tests look at the tracker's own state after
 * firing and after release.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "core/gesture/HoldTracker.h"
#include "core/text/Text.h"

namespace kestrilo {
namespace {

using enum GestureResult;

// With whileHolding a move may return the result, and the release after it then gives none; with
// atRelease every move in the scripts returns none.
enum class Fire { atRelease, whileHolding };

// A scripted hold: "M30,0" moves by (30, 0), "R" releases. The trace has one
// entry per step: for a move "returned/leaning/progress", for the release
// "R:result"; "-" stands for no result.
struct Motion {
    std::string_view name;
    double threshold;
    Fire fire;
    std::set<GestureResult> shapes;
    std::string_view script;
    std::string_view trace;
};

std::string show(std::optional<GestureResult> r) { return r ? std::string(rawValue(*r)) : "-"; }

// The whole piece must be a number: the check on end rejects trailing characters, which from_chars
// would otherwise leave unread without an error.
double number(std::string_view s) {
    double value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    EXPECT_TRUE(error == std::errc() && end == s.data() + s.size()) << "bad number in script: " << s;
    return value;
}

// Uses a fresh tracker for each motion, so no script depends on the one before it.
std::string run(const Motion& m) {
    HoldTracker hold(m.threshold, m.fire == Fire::whileHolding, m.shapes);
    std::vector<std::string> steps;
    // Empty pieces are dropped, so a step has at least one character and front() and substr(1)
    // below are valid.
    for (std::string_view step : text::split(m.script, " ", text::EmptyPieces::Drop)) {
        if (step == "R") {
            steps.push_back("R:" + show(hold.release()));
            continue;
        }
        const auto parts = text::split(step.substr(1), ",");
        EXPECT_TRUE(step.front() == 'M' && parts.size() == 2) << "bad step in script: " << step;
        // EXPECT_TRUE records a failure but does not stop, so this keeps parts[1] from being read
        // when it does not exist.
        if (parts.size() != 2) break;
        // The move is made in a statement of its own because function arguments have no fixed
        // order of evaluation; inside the format call, leaning() or progress() could be read
        // before the motion was counted.
        const auto returned = hold.move(number(parts[0]), number(parts[1]));
        steps.push_back(fmt::format("{}/{}/{:.2f}", show(returned), show(hold.leaning()), hold.progress()));
    }
    std::string trace;
    for (const auto& s : steps) trace += (trace.empty() ? "" : " ") + s;
    return trace;
}

TEST(HoldTrackerMotion, ScriptedHolds) {
    // Progress is the distance from the start over the threshold. In the row about the totals,
    // (20, 0) is 0.80; adding (5, -40) gives (25, -40), length 47.2, so 1.89 and up. Moving 30
    // back down makes upDown, though the end point (25, -10) is only 1.08 away.
    const std::vector<Motion> motions = {
        {"no motion gives a tap", 25, Fire::atRelease, {}, "R", "R:tap"},
        {"no motion while holding gives a tap", 25, Fire::whileHolding, {rightUp}, "R", "R:tap"},
        {"short of the threshold", 25, Fire::atRelease, {}, "M10,0 M10,5 R", "-/-/0.40 -/-/0.82 R:tap"},

        // One stroke at release.
        {"exactly at the threshold", 10, Fire::atRelease, {}, "M6,8 R", "-/down/1.00 R:down"},
        {"just short of it", 10, Fire::atRelease, {}, "M6,7.9 R", "-/-/0.99 R:tap"},
        {"a tie is horizontal", 10, Fire::atRelease, {}, "M-8,8 R", "-/left/1.13 R:left"},
        {"the first stroke is the direction of the totals", 25, Fire::atRelease, {upDown},
         "M20,0 M5,-40 M0,30 R", "-/-/0.80 -/up/1.89 -/upDown/1.08 R:upDown"},

        // Two strokes at release.
        {"enabled shape", 25, Fire::atRelease, {rightDown}, "M30,0 M0,30 R", "-/right/1.20 -/rightDown/1.70 R:rightDown"},
        {"shape without action: the whole motion, tie to horizontal", 25, Fire::atRelease, {}, "M30,0 M0,30 R",
         "-/right/1.20 -/right/1.70 R:right"},
        {"shape without action: the whole motion", 25, Fire::atRelease, {}, "M30,0 M0,40 R",
         "-/right/1.20 -/down/2.00 R:down"},
        {"reversal", 25, Fire::atRelease, {rightLeft}, "M30,0 M-30,0 R", "-/right/1.20 -/rightLeft/0.00 R:rightLeft"},
        {"reversal without action is back at the start", 25, Fire::atRelease, {}, "M30,0 M-30,0 R",
         "-/right/1.20 -/-/0.00 R:tap"},
        {"second stroke exactly at the threshold", 25, Fire::atRelease, {rightDown}, "M30,0 M0,25 R",
         "-/right/1.20 -/rightDown/1.56 R:rightDown"},
        {"second stroke short of the threshold", 25, Fire::atRelease, {rightDown}, "M30,0 M0,20 R",
         "-/right/1.20 -/right/1.44 R:right"},
        // Drifting within 45 degrees (the last piece exactly at 45) moves the
        // corner along, so the upward stroke is measured from (55,-13).
        {"the corner follows a drift", 25, Fire::atRelease, {rightUp, rightDown},
         "M30,0 M10,-3 M10,-5 M5,-5 M0,-20 M0,-10 R",
         "-/right/1.20 -/right/1.60 -/right/2.03 -/right/2.26 -/right/2.57 -/rightUp/2.79 R:rightUp"},
        {"the second stroke is kept", 25, Fire::atRelease, {rightDown}, "M30,0 M0,30 M-100,0 R",
         "-/right/1.20 -/rightDown/1.70 -/rightDown/3.05 R:rightDown"},

        // Fire while holding.
        {"fires exactly at the threshold", 10, Fire::whileHolding, {}, "M6,8 R", "down/down/1.00 R:-"},
        {"a direction fires at the threshold, once", 25, Fire::whileHolding, {leftUp, right},
         "M10,0 M20,0 M0,50 M-100,0 R", "-/-/0.40 right/right/1.20 -/right/1.20 -/right/1.20 R:-"},
        {"waits for the second stroke of an enabled shape", 25, Fire::whileHolding, {rightUp}, "M30,0 M0,-30 M0,-30 R",
         "-/right/1.20 rightUp/rightUp/1.70 -/rightUp/1.70 R:-"},
        {"a second stroke without action fires the first", 25, Fire::whileHolding, {rightUp}, "M30,0 M0,30 R",
         "-/right/1.20 right/right/1.70 R:-"},
        {"released while waiting gives the first stroke", 25, Fire::whileHolding, {rightUp}, "M30,0 M5,1 R",
         "-/right/1.20 -/right/1.40 R:right"},
        {"released short of the threshold gives a tap", 25, Fire::whileHolding, {rightUp}, "M10,0 R", "-/-/0.40 R:tap"},
    };
    for (const auto& m : motions) EXPECT_EQ(run(m), m.trace) << m.name;
}

TEST(HoldTrackerMotion, MotionAfterFiringIsNotCounted) {
    // No shape is enabled, so nothing can follow the first stroke and 30 points upward fire at
    // once.
    HoldTracker hold(25, true, {});
    EXPECT_EQ(hold.move(0, -30), up);
    EXPECT_EQ(hold.move(17, 4), std::nullopt);
    // The totals stay at the point of firing: the later (17, 4) is added to neither of them.
    EXPECT_EQ(hold.dx, 0);
    EXPECT_EQ(hold.dy, -30);
    EXPECT_EQ(hold.fired, up);
    EXPECT_EQ(hold.second, std::nullopt);
}

TEST(HoldTrackerMotion, ReleaseLeavesTheTrackerAsItWas) {
    HoldTracker hold(25, false, {rightDown});
    (void)hold.move(30, 0);
    (void)hold.move(0, 30);
    // A copy taken before the release, so the comparison below covers whatever state the tracker's
    // equality looks at.
    const HoldTracker before = hold;
    EXPECT_EQ(hold.release(), rightDown);
    EXPECT_EQ(hold.release(), rightDown);
    EXPECT_EQ(hold, before);
    // The downward stroke turns by 90 degrees, too far to count as drift, so the corner stays
    // where the first stroke ended.
    EXPECT_EQ(hold.corner, (HoldTracker::Point{30, 0}));
}

}  // namespace
}  // namespace kestrilo
