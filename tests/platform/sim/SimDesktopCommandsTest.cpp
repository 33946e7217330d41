/*
 * Drives a simulated desktop through its JSON control commands and checks the answer lines a
 * client of the control socket would read. A request goes through ask(), which dispatches it to
 * the desktop's commands and turns the Answer into JSON; the effect is then read back by another
 * command or straight from the desktop's C++ interfaces. The fixture builds a new trusted desktop
 * on a hand-moved clock for each test, so no state carries over. Within a test the order of
 * requests matters, because they act on the same desktop.
 */
#include "platform/sim/SimDesktopCommands.h"

#include <gtest/gtest.h>

#include "platform/runtime/ManualClock.h"
#include "platform/ControlCommands.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventJson.h"

namespace kestrilo::platform {
namespace {

using Json = nlohmann::json;

class SimDesktopCommandsTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SimDesktop desktop{SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};

    // The answer line, as the control socket would write it.
    Json ask(Json request) {
        // The handler below holds this promise by reference, so it must stay alive until the
        // handler has run; waiting on the future before returning sees to that.
        Promise<Json> answered;
        auto future = answered.future();
        // The request is captured by copy, and mutable leaves that copy non-const for answerLine.
        desktop.commands()->dispatch(request, [&answered, request](ControlCommands::Answer a) mutable {
            answered.resolve(ControlCommands::answerLine(request, a));
        });
        // A future that ends without a value becomes a null JSON, so the caller's check of "ok"
        // fails as a normal test failure.
        return future.wait().value_or(Json());
    }
};

TEST_F(SimDesktopCommandsTest, EventsRoundTripThroughTheirJsonForm) {
    InputEvent click(InputEventType::otherMouseDown);
    // A fraction and a negative number show that coordinates are neither rounded nor made unsigned
    // on the way through JSON.
    click.location = Point{10.5, -3};
    click.flags = 0x100000;
    click.setField(EventField::mouseEventButtonNumber, 3);
    click.setField(EventField::eventSourceUserData, 0x4B435031);
    InputEvent media(InputEventType::systemDefined);
    media.systemDefined = InputEvent::SystemDefined{8, 0x100A00, -1, 0};
    for (const auto& event : {click, media}) {
        auto back = SimEventJson::read(SimEventJson::write(event));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Comparing whole events also covers the flags, the fields and the system-defined payload,
        // so a part lost in either direction shows up here.
        EXPECT_EQ(*back, event);
    }
    struct Bad {
        Json json;
        std::string error;
    };
    // Each entry breaks one rule, and the message has to name that rule. A type may be given by
    // name or by number: "wiggle" fails as a name, while 25 and 14 are accepted so that the check
    // reaches the later member. A location of [1] lacks its y, and 1.5 is refused rather than
    // rounded.
    const std::vector<Bad> bad = {
        {Json::array(), "an event is an object"},
        {Json{{"flags", 1}}, "an event needs a \"type\""},
        {Json{{"type", "wiggle"}}, "unknown event type 'wiggle'"},
        {Json{{"type", 25}, {"location", {1}}}, "\"location\" must be [x, y]"},
        {Json{{"type", 25}, {"fields", {{"x", 1}}}}, "field 'x' is not a field number"},
        {Json{{"type", 25}, {"fields", {{"3", 1.5}}}}, "field 3 must be a whole number"},
        {Json{{"type", 14}, {"systemDefined", {{"subtype", 40000}}}}, "subtype is out of range"},
    };
    for (const auto& b : bad) {
        auto result = SimEventJson::read(b.json);
        ASSERT_FALSE(result.has_value()) << b.json.dump();
        EXPECT_EQ(result.error().message, b.error);
    }
}

TEST_F(SimDesktopCommandsTest, InjectedAndPostedEventsAreReportedInOrder) {
    Json injected = ask({{"command", "inject"},
                         {"event", {{"type", "otherMouseDown"}, {"fields", {{"3", 4}}}}}});
    EXPECT_EQ(injected["ok"], true) << injected.dump();
    EXPECT_EQ(injected["delivered"], true);
    // The request gives no location, so the event takes the cursor's. 756, 491 is half of 1512 by
    // 982, a display whose last position is 1511, 981.
    EXPECT_EQ(injected["event"]["location"], Json::array({756.0, 491.0})) << "at the cursor";

    auto source = desktop.input().createEventSource(EventSource::State::privateState);
    auto key = desktop.input().createKeyboardEvent(&*source, 19, InputEvents::KeyDirection::down);
    key->setField(EventField::eventSourceUserData, 0x4B435031);
    desktop.input().post(EventTap::Location::hid, *key);
    // post() gives back no result to wait for, so idle is asked first; the lists read below could
    // otherwise miss the key event.
    EXPECT_EQ(ask({{"command", "idle"}})["ok"], true);

    Json posted = ask({{"command", "posted"}});
    // The injected click counts as hardware input and is missing from this list, which holds what
    // the program posted. The delivered list below has both, so its size is 2.
    ASSERT_EQ(posted["events"].size(), 1u);
    EXPECT_EQ(posted["events"][0]["typeName"], "keyDown");
    EXPECT_EQ(posted["events"][0]["postedAt"], "hid");
    // Fields are keyed by their number written as text; "42" is where the user data set above
    // comes out.
    EXPECT_EQ(posted["events"][0]["fields"]["42"], 0x4B435031);
    Json delivered = ask({{"command", "delivered"}});
    ASSERT_EQ(delivered["events"].size(), 2u);
    EXPECT_EQ(delivered["events"][0]["typeName"], "otherMouseDown");
    EXPECT_EQ(delivered["events"][1]["typeName"], "keyDown");
    ask({{"command", "clearRecords"}});
    EXPECT_TRUE(ask({{"command", "delivered"}})["events"].empty());
}

TEST_F(SimDesktopCommandsTest, CommandsChangeTheWorldAndRefuseBadArguments) {
    struct Step {
        Json request;
        bool ok;
        std::string error;
    };
    // The steps run in order on one desktop and build on each other: pid 42 has to be launched
    // before it can be frontmost. A refused step must leave the earlier state alone, which is why
    // the bad setDisplays comes after the good one and the bounds are checked at the end.
    const std::vector<Step> steps = {
        {{{"command", "trust"}, {"granted", false}}, true, ""},
        {{{"command", "launch"}, {"pid", 42}, {"name", "Game"}, {"bundleId", "com.example.game"}}, true, ""},
        {{{"command", "launch"}, {"pid", -1}}, false, "\"pid\" is out of range"},
        {{{"command", "launch"}, {"pid", 43}, {"name", 7}}, false, "\"name\" must be a text"},
        {{{"command", "terminate"}, {"pid", 99}}, false, "no such application"},
        {{{"command", "press"}, {"button", 40}}, false, "\"button\" must be 0 to 31"},
        {{{"command", "move"}, {"dx", 1}}, false, "\"dy\" must be a whole number"},
        {{{"command", "setCursor"}, {"position", {5, 6}}}, true, ""},
        {{{"command", "setDisplays"}, {"displays", {{{"id", 1}, {"bounds", {0, 0, 800, 600}}}}}}, true, ""},
        {{{"command", "setDisplays"}, {"displays", {{{"id", 0}, {"bounds", {0, 0, 1, 1}}}}}}, false,
         "a display needs an \"id\" above 0"},
        {{{"command", "setWindows"}, {"windows", {{{"pid", 42}, {"layer", 0}}, {{"bounds", {0, 0, 1}}}}}}, false,
         "\"bounds\" must be [x, y, width, height]"},
        {{{"command", "setWindows"}, {"windows", {{{"pid", 42}, {"layer", 0}}, {{"layer", 3}}}}}, true, ""},
        {{{"command", "disableTap"}, {"id", 1}, {"reason", "boredom"}}, false,
         "\"reason\" must be \"timeout\" or \"userInput\""},
    };
    for (const auto& step : steps) {
        Json answer = ask(step.request);
        EXPECT_EQ(answer["ok"], step.ok) << step.request.dump() << " -> " << answer.dump();
        if (!step.ok) {
            EXPECT_EQ(answer["error"], step.error) << step.request.dump();
        }
    }
    EXPECT_FALSE(desktop.trust().trusted());
    EXPECT_EQ(desktop.apps().frontmostApplication()->bundleIdentifier, "com.example.game");
    EXPECT_EQ(desktop.input().cursorPosition(), (Point{5, 6}));
    // Still the 800 by 600 of the accepted request; the refused one with id 0 came later and
    // changed nothing.
    EXPECT_EQ(desktop.windows().displayBounds(1), (Rect{0, 0, 800, 600}));
    auto windows = desktop.windows().windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].ownerPID, 42);
    EXPECT_FALSE(windows[1].ownerPID.has_value()) << "keys may be left out, as in the system's list";
    // The request gave no window numbers, yet the second entry comes back as 2, so a missing
    // number is filled in.
    EXPECT_EQ(windows[1].number, 2u);
    EXPECT_EQ(ask({{"command", "frontmost"}})["application"]["pid"], 42);
}

}  // namespace
}  // namespace kestrilo::platform
