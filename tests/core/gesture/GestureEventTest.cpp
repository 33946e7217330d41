/*
 * Pins the exact JSON text of a gesture event, including the order of its keys. Events are built
 * field by field, turned into a JSON value and written in compact form, so a renamed, reordered or
 * dropped key shows up as a changed text. Numbers that JSON cannot express must make the writing
 * fail.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/gesture/GestureEvent.h"
#include "core/json/Writer.h"

namespace kestrilo {
namespace {

// A failed write is reported here and gives an empty text, so the comparison in the caller fails
// as well. The message is evaluated only on failure, when there is an error to read.
std::string compact(const GestureEvent& event) {
    auto text = json::write(event.toJSON(), json::Layout::Compact);
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
}

TEST(GestureEventJSON, GoldenForms) {
    struct Case {
        GestureEvent event;
        std::string_view json;
    };
    // An absent result or title is written as null and its key stays, and a whole double such as
    // 30 appears without a decimal point.
    const std::vector<Case> cases = {
        {{"back", "down", 0, 0, 0, std::nullopt, std::nullopt},
         R"({"type":"gesture","button":"back","phase":"down","dx":0,"dy":0,"progress":0,"result":null,"title":null})"},
        {{"gesture", "move", 30, -12.5, 1.2, GestureResult::right, std::nullopt},
         R"({"type":"gesture","button":"gesture","phase":"move","dx":30,"dy":-12.5,"progress":1.2,"result":"right","title":null})"},
        {{"forward", "up", 30, 30, 1.697056274847714, GestureResult::rightDown, "Mission Control"},
         R"({"type":"gesture","button":"forward","phase":"up","dx":30,"dy":30,"progress":1.697056274847714,"result":"rightDown","title":"Mission Control"})"},
        {{"modeShift", "passthrough", 0, 0, 0, std::nullopt, "Dota 2 / \"Reborn\""},
         R"({"type":"gesture","button":"modeShift","phase":"passthrough","dx":0,"dy":0,"progress":0,"result":null,"title":"Dota 2 / \"Reborn\""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.event), c.json);
}

TEST(GestureEventJSON, ANonFiniteNumberCannotBeWritten) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each event puts the bad number in a different field: dx, dy, then progress. JSON has no form
    // for NaN or infinity, so both layouts must refuse it.
    for (const GestureEvent& event : {GestureEvent{"back", "move", nan, 0, 0, {}, {}},
                                      GestureEvent{"back", "move", 0, -inf, 0, {}, {}},
                                      GestureEvent{"back", "up", 0, 0, inf, GestureResult::tap, "Nothing"}}) {
        EXPECT_FALSE(json::write(event.toJSON(), json::Layout::Compact));
        EXPECT_FALSE(json::write(event.toJSON(), json::Layout::Pretty));
    }
}

}  // namespace
}  // namespace kestrilo
