/*
 * Steers the simulated HID devices through JSON commands and checks both the answers and the
 * reports that reach an opened interface. A command goes through the dispatcher and the loop is
 * turned before its answer is returned, so reports it caused can be taken right afterwards.
 * Commands play the user's hand or a disturbance, such as pressing a button, cutting the link or
 * adding a fault, while send() plays the host. The tests rely on the devices, indexes and buttons
 * of the shipped scenario.
 */
#include <gtest/gtest.h>

#include "platform/ControlCommands.h"
#include "platform/sim/hid/SimHidCommands.h"
#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

using Json = nlohmann::json;
using Hexes = std::vector<std::string>;

class SimHidCommandsTest : public SimHidFixture {
protected:
    void SetUp() override {
        // The base fixture loads the scenario and turns the loop first, so the commands are
        // registered on a simulator that already has its devices. The returned subscriptions are
        // kept in a member for the length of the test.
        SimHidFixture::SetUp();
        registered = SimHidCommands::registerAll(hid, commands);
    }

    // Runs one command line and answers its answer line.
    Json run(Json request) {
        Json line;
        // The callback writes to a local, so the answer has to arrive during dispatch or while the
        // loop is turned. Without an answer the line stays null, and a check for "ok" fails.
        commands.dispatch(request, [&](ControlCommands::Answer answer) { line = ControlCommands::answerLine(request, answer); });
        loop->runUntilIdle();
        return line;
    }

    ControlCommands commands;
    std::vector<Subscription> registered;
};

TEST_F(SimHidCommandsTest, PlugPressAndInspect) {
    // SetUp has already matched the interfaces that were plugged in from the start. Clearing them
    // leaves only the one that hidPlug adds.
    matched.clear();
    EXPECT_EQ(run({{"command", "hidPlug"}, {"device", "nano"}})["ok"], true);
    EXPECT_EQ(matched.size(), 1u);

    auto bolt = open("bolt");
    // Function 3 of the feature at index 9 diverts control 0x00C3 together with its raw movement.
    // Without this write the press and the move below would not come as the reports expected here.
    // The take() after it discards the reply, so that only events remain.
    ASSERT_TRUE(send(bolt, "11 01 09 3A 00 C3 33 00 00").ok());
    take("bolt");
    EXPECT_EQ(run({{"command", "hidPress"}, {"device", "bolt"}, {"button", "gesture"}})["ok"], true);
    EXPECT_EQ(run({{"command", "hidMove"}, {"device", "bolt"}, {"index", 1}, {"dx", -3}, {"dy", 4}})["ok"], true);
    EXPECT_EQ(run({{"command", "hidRelease"}, {"device", "bolt"}, {"button", "gesture"}})["ok"], true);
    // Events carry software id 0, unlike replies, which repeat the id of the request. Press lists
    // the held control 00 C3, the move gives dx -3 as FF FD and dy 4 as 00 04, and release sends
    // an empty list. Leaving out the index in hidPress still reached device 1.
    EXPECT_EQ(take("bolt"), (Hexes{reply("11 01 09 00 00 C3"), reply("11 01 09 10 FF FD 00 04"), reply("11 01 09 00")}));

    const Json mouse = run({{"command", "hidMouse"}, {"device", "bolt"}});
    EXPECT_EQ(mouse["mouse"]["name"], "MX Master 3S");
    EXPECT_EQ(mouse["mouse"]["controls"][5]["cid"], "0x00C3");
    EXPECT_EQ(mouse["mouse"]["controls"][5]["rawXYDiverted"], true);

    const Json log = run({{"command", "hidRequests"}});
    // Only what the host wrote is logged, not the commands. The five parameter bytes appear as 16,
    // because send() pads the request to 20 bytes and 4 of them are the header.
    ASSERT_EQ(log["requests"].size(), 1u);
    EXPECT_EQ(log["requests"][0]["feature"], "0x1B04");
    EXPECT_EQ(log["requests"][0]["params"], "00 C3 33 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(SimHidCommandsTest, LinkBatteryAndFaults) {
    auto bolt = open("bolt");
    EXPECT_EQ(run({{"command", "hidDisconnect"}, {"device", "bolt"}, {"index", 1}})["ok"], true);
    // The loss of the link arrives as a short 7-byte report without any request. Its last two
    // bytes are the product id, low byte first: 34 B0 is 0xB034.
    EXPECT_EQ(take("bolt"), Hexes{"10 01 41 04 40 34 B0"});
    EXPECT_EQ(run({{"command", "hidConnect"}, {"device", "bolt"}, {"index", 1}})["ok"], true);
    take("bolt");

    EXPECT_EQ(run({{"command", "hidBattery"}, {"device", "bolt"}, {"percent", 4}, {"charging", false}})["ok"], true);
    ASSERT_TRUE(send(bolt, "11 01 08 1A").ok());
    // The first parameter is the charge in percent, here the 4 that was just set.
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 08 1A 04 04 00 00")});

    EXPECT_EQ(run({{"command", "hidFault"}, {"device", "bolt"}, {"kind", "hidpp20Error"}, {"code", 8}, {"times", 1}})["ok"],
              true);
    ASSERT_TRUE(send(bolt, "11 01 08 1A").ok());
    // The error reply puts FF where the feature index would be, then repeats the request's own
    // index and function byte, 08 1A, and ends with the code 8. A host needs the repeated bytes to
    // find the request it belongs to.
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 FF 08 1A 08")});
}

TEST_F(SimHidCommandsTest, Errors) {
    struct Row {
        const char* comment;
        Json request;
        const char* error;
    };
    // The rows share one simulator and depend on its starting state: bolt is plugged in, its
    // device 3 is switched off, and the mouse on lightspeed has no gesture button.
    const std::vector<Row> rows = {
        {"no such interface", {{"command", "hidPlug"}, {"device", "usb9"}}, "no interface usb9"},
        {"plugged already", {{"command", "hidPlug"}, {"device", "bolt"}}, "bolt is plugged in already"},
        {"no such button", {{"command", "hidPress"}, {"device", "lightspeed"}, {"button", "gesture"}},
         "the mouse has no button gesture"},
        {"index out of range", {{"command", "hidPress"}, {"device", "bolt"}, {"index", 0}, {"button", "gesture"}},
         "\"index\" is out of range"},
        {"a switched-off mouse", {{"command", "hidPress"}, {"device", "bolt"}, {"index", 3}, {"button", "gesture"}},
         "the mouse is not connected"},
        {"a fault of no kind", {{"command", "hidFault"}, {"device", "bolt"}, {"kind", "gremlins"}},
         "\"kind\" is silence, late, hidpp20Error, hidpp10Error or writeFails"},
        {"cable mice are plugged, not connected", {{"command", "hidConnect"}, {"device", "g502"}},
         "g502 has no radio link: plug it in instead"},
    };
    for (const auto& row : rows) {
        const Json line = run(row.request);
        EXPECT_EQ(line["ok"], false) << row.comment;
        EXPECT_EQ(line["error"], row.error) << row.comment;
    }
}

TEST_F(SimHidCommandsTest, Devices) {
    const Json list = run({{"command", "hidDevices"}})["devices"];
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list[0], (Json{{"device", "bolt"},
                             {"plugged", true},
                             {"mice", Json::array({{{"index", 1}, {"name", "MX Master 3S"}},
                                                   {{"index", 2}, {"name", "MX Keys S"}},
                                                   {{"index", 3}, {"name", "MX Master 3S B"}}})}}));
    // Interfaces that are not plugged in are listed as well, otherwise a caller could not learn
    // which names hidPlug accepts.
    EXPECT_EQ(list[5]["device"], "nano");
    EXPECT_EQ(list[5]["plugged"], false);
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
