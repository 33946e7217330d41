// The exact text of every message the host sends to the settings page: key
// order, null versus a left-out key, and the guarded receive call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/shell/AccountMessage.h"
#include "core/shell/BridgeScript.h"
#include "core/shell/DevicesMessage.h"
#include "core/shell/GamePickedMessage.h"
#include "core/shell/GamesMessage.h"
#include "core/shell/TestedMessage.h"
#include "core/shell/GestureMessage.h"
#include "core/shell/PickedMessage.h"
#include "core/shell/StateMessage.h"
#include "core/shell/StatsMessage.h"
#include "core/shell/StatusMessage.h"
#include "core/shell/UpdateMessage.h"
#include "core/shell/WindowMessage.h"
#include "tests/support/JsonText.h"

namespace kestrilo {
namespace {

using testing::jsonOf;

// Encodes a message the way the host does. A message that cannot be encoded becomes a text that is
// not JSON, so a comparison fails with a readable difference instead of reading an empty result.
std::string sent(const json::Value& message) {
    auto text = BridgeScript::encode(message);
    return text ? *text : "<dropped>";
}

// Sets the fields that the expected text below spells out. The platform is not set here, and the
// scroll block's limits, step and unit come along with the status built from 0.5.
HostStatus sampleStatus() {
    HostStatus s;
    s.version = "2.4.1";
    s.running = true;
    s.sandbox = true;
    s.accessibility = true;
    s.captureApp = false;
    s.scroll = ScrollSpeed::Status(0.5);
    return s;
}

// The JSON of sampleStatus(), to be changed together with it. It is a bare object without the
// message around it, so both the status and the state test can put their own text before and after
// it.
constexpr const char* statusText =
    R"({"version":"2.4.1","running":true,"sandbox":true,"platform":"mac","accessibility":true,)"
    R"("captureApp":false,"scroll":{"value":0.5,"min":0,"max":1,"step":0.0625,"unit":"speed"}})";

TEST(HostMessages, GoldenTextOfEveryKind) {
    // This exe is not in the table of known games, yet known is true: the messages write the
    // record as given.
    GameInfo game{.exe = "hl2.exe", .title = "Half-Life 2", .path = "/games/hl2/", .icon = std::nullopt,
                  .known = true};
    MouseInfo mouse("c548-1", "MX Master 3S", "Bolt Receiver");
    GestureEvent up{.button = "gesture", .phase = "up", .dx = 0, .dy = -45.5, .progress = 1.25,
                    .result = GestureResult::up, .title = "Mission Control"};
    // A gesture still under way has no result or title; both are written as null. The finished one
    // above fills them.
    GestureEvent held{.button = "gesture", .phase = "move", .dx = 3, .dy = 0, .progress = 0.25, .result = std::nullopt, .title = std::nullopt};

    // Two kinds of absence must not be mixed up. A picked path, an icon or a gesture's result is
    // written as null when there is none, while the window's controls and mark and the stats'
    // computers are left out altogether. The third row sets controls to false and gets no such
    // key, and the last stats row shows that an empty list of computers is still written as "[]".
    // Account, update and stats take a ready JSON tree and wrap it unchanged, nulls included.
    const std::pair<json::Value, std::string> cases[] = {
        {WindowMessage{.maximized = true}.toJSON(), R"({"type":"window","maximized":true})"},
        {WindowMessage{.maximized = false, .controls = true}.toJSON(), R"({"type":"window","maximized":false,"controls":true})"},
        {WindowMessage{.maximized = false, .controls = false, .mark = "0c4f9a1e"}.toJSON(),
         R"({"type":"window","maximized":false,"mark":"0c4f9a1e"})"},
        {StatusMessage{sampleStatus()}.toJSON(), std::string(R"({"type":"status","status":)") + statusText + "}"},
        {DevicesMessage{}.toJSON(), R"({"type":"devices","devices":[]})"},
        {DevicesMessage{{mouse}}.toJSON(),
         R"({"type":"devices","devices":[)" + sent(mouse.toJSON()) + "]}"},
        {GamesMessage{{game}}.toJSON(),
         R"({"type":"games","games":[{"exe":"hl2.exe","title":"Half-Life 2","path":"/games/hl2/","icon":null,"known":true}],)"
         R"("defaults":[{"exe":"LeagueofLegends","title":"League of Legends"},{"exe":"dota2","title":"Dota 2"},)"
         R"({"exe":"World of Warcraft","title":"World of Warcraft"},{"exe":"csgo_osx64","title":"Counter-Strike"},)"
         R"({"exe":"Baldur's Gate 3","title":"Baldur's Gate 3"},{"exe":"Cyberpunk 2077","title":"Cyberpunk 2077"},)"
         R"({"exe":"Minecraft","title":"Minecraft"},{"exe":"Hades II","title":"Hades II"},)"
         R"({"exe":"Death Stranding Director's Cut","title":"Death Stranding"},)"
         R"({"exe":"Resident Evil Village","title":"Resident Evil Village"}]})"},
        {GamePickedMessage{game}.toJSON(),
         R"({"type":"gamePicked","game":{"exe":"hl2.exe","title":"Half-Life 2","path":"/games/hl2/","icon":null,"known":true}})"},
        {PickedMessage{"/usr/bin/gimp"}.toJSON(), R"({"type":"picked","path":"/usr/bin/gimp"})"},
        {PickedMessage{}.toJSON(), R"({"type":"picked","path":null})"},
        {TestedMessage{}.toJSON(), R"({"type":"tested","ok":true,"error":null})"},
        {TestedMessage{"No such file or directory"}.toJSON(),
         R"({"type":"tested","ok":false,"error":"No such file or directory"})"},
        {AccountMessage{jsonOf(R"({"signedIn":false,"email":null})")}.toJSON(),
         R"({"type":"account","account":{"signedIn":false,"email":null}})"},
        {UpdateMessage{jsonOf(R"({"version":"1.0.0","state":"upToDate","available":null,"error":null})")}.toJSON(),
         R"({"type":"update","update":{"version":"1.0.0","state":"upToDate","available":null,"error":null}})"},
        {StatsMessage{jsonOf(R"({"battery":{},"gestures":{}})"), 1765000000123, std::nullopt}.toJSON(),
         R"({"type":"stats","stats":{"battery":{},"gestures":{}},"now":1765000000123})"},
        {StatsMessage{jsonOf(R"({"battery":{},"gestures":{}})"), 5, jsonOf("[]")}.toJSON(),
         R"({"type":"stats","stats":{"battery":{},"gestures":{}},"now":5,"computers":[]})"},
        {GestureMessage{up}.toJSON(),
         R"({"type":"gesture","button":"gesture","phase":"up","dx":0,"dy":-45.5,"progress":1.25,"result":"up","title":"Mission Control"})"},
        {GestureMessage{held}.toJSON(),
         R"({"type":"gesture","button":"gesture","phase":"move","dx":3,"dy":0,"progress":0.25,"result":null,"title":null})"},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(sent(message), text);
}

TEST(HostMessages, StateCarriesEverySettingsKeyThenTheStatus) {
    // The message is encoded and parsed again, so the counts below describe the text that is sent
    // and not the tree it was made from.
    const std::string text = sent(StateMessage{AppSettings(), sampleStatus()}.toJSON());
    const json::Value tree = jsonOf(text);
    const auto& members = tree.asObject()->members();
    // Stops the test on a wrong count, since the lines below index the members.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "type");
    EXPECT_EQ(members[1].key, "settings");
    EXPECT_EQ(members[2].key, "status");
    // A setting added to or removed from the JSON changes this number.
    EXPECT_EQ(members[1].value.asObject()->size(), 17u);
    // The whole status must close the message, in the same text as in a status message of its own.
    EXPECT_TRUE(text.ends_with(std::string(R"(,"status":)") + statusText + "}")) << text;
}

// Where the desktop's scrolling does not follow the speed, the block says so;
// elsewhere it is the block as it always was.
TEST(HostMessages, TheScrollBlockSaysWhereTheSpeedDoesNotApply) {
    HostStatus status = sampleStatus();
    // The sample status leaves this field at its default, and its text has no such key. Setting it
    // to false adds the key at the end of the block, after the unit.
    status.scroll.applies = false;
    EXPECT_TRUE(sent(StatusMessage{status}.toJSON())
                    .ends_with(R"("scroll":{"value":0.5,"min":0,"max":1,"step":0.0625,"unit":"speed","applies":false}}})"))
        << sent(StatusMessage{status}.toJSON());
}

TEST(HostMessages, SlashesStayUnescapedAndBadTextIsReplaced) {
    EXPECT_EQ(sent(PickedMessage{"/Applications/A.app"}.toJSON()), R"({"type":"picked","path":"/Applications/A.app"})");
    // The byte FF cannot occur in UTF-8, so it is replaced by the three bytes EF BF BD, the
    // replacement character, and the text around it is kept. Both literals end before the "b",
    // because it is a hex digit and would be read as part of the escape.
    EXPECT_EQ(sent(PickedMessage{std::string("a\xff") + "b"}.toJSON()), "{\"type\":\"picked\",\"path\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(HostMessages, AMessageThatCannotBeWrittenIsDropped) {
    // JSON has no way to write NaN. One such number drops the whole message; it is not turned into
    // null or zero.
    GestureEvent broken{.button = "gesture", .phase = "move", .dx = std::numeric_limits<double>::quiet_NaN(), .dy = 0, .progress = 0, .result = std::nullopt, .title = std::nullopt};
    EXPECT_FALSE(BridgeScript::encode(GestureMessage{broken}.toJSON()));
}

TEST(BridgeScript, ReceiveCallAndItsPayload) {
    const std::string json = R"({"type":"window","maximized":false})";
    const std::string script = BridgeScript::receiveCall(json);
    // The name is tested before the call, so the script does nothing on a page that has not
    // defined the function yet.
    EXPECT_EQ(script, "window.kestriloReceive && window.kestriloReceive(" + json + ")");
    // Reading the payload is the exact reverse of building the call.
    EXPECT_EQ(BridgeScript::payload(script), json);

    // The fifth and sixth texts begin with the right call and end with a closing bracket, so
    // comparing both ends is not enough: what stands between them has to be one JSON object. "{});
    // alert(1); (1" is not, and neither is nothing at all or the list "[1]". The last text differs
    // from a good call by one leading space, which shows that the start is matched exactly,
    // without trimming.
    const std::string refused[] = {
        "alert(1)",
        "window.kestriloReceive && window.kestriloReceive(",
        "window.kestriloReceive && window.kestriloReceive()",
        "window.kestriloReceive && window.kestriloReceive([1])",
        "window.kestriloReceive && window.kestriloReceive({}); alert(1); (1)",
        "window.kestriloReceive && window.kestriloReceive({})//)",
        " window.kestriloReceive && window.kestriloReceive({})",
    };
    for (const auto& s : refused) EXPECT_FALSE(BridgeScript::payload(s)) << s;
}

}  // namespace
}  // namespace kestrilo
