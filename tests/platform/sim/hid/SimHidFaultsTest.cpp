/*
 * Checks what a host sees when the simulated devices misbehave: lost, late and wrong answers,
 * refused writes and stray reports around the real one. A fault or noise setting is attached to an
 * interface by key, a raw request is sent, and the delivered reports are compared byte for byte.
 * The request log tells the same story from the device's side through its outcome. Faults can be
 * limited to a device, feature, function and number of hits, and the tests prove these limits by
 * sending requests that must still be answered.
 */
#include <gtest/gtest.h>

#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

using Hexes = std::vector<std::string>;
using SimHidFaults = SimHidFixture;
using Outcome = SimHidRequest::Outcome;

// Report 0x11 to device 1, feature index 0. In 1A the high half is function 1 and the low half is
// the software id, A. The last byte, 5A, comes back in the reply and shows that the reply belongs
// to this ping.
constexpr const char* ping = "11 01 00 1A 00 00 5A";
const std::string pong = reply("11 01 00 1A 04 05 5A");

TEST_F(SimHidFaults, EachKindOfFault) {
    auto bolt = open("bolt");
    struct Row {
        const char* comment;
        HidFault fault;
        HidStatus status;
        Hexes replies;
        Outcome outcome;
    };
    // The status is the result of the write itself, so a fault in the answer still leaves it at
    // success. Only writeFails changes it: EIO unless the fault names another errno, as EPIPE does
    // in the last row.
    const std::vector<Row> rows = {
        {"silence", {.kind = HidFault::Kind::silence}, HidStatus::success(), {}, Outcome::unanswered},
        {"HID++ 2.0 error 5", {.kind = HidFault::Kind::hidpp20Error, .code = 0x05}, HidStatus::success(),
         {reply("11 01 FF 00 1A 05")}, Outcome::error},
        {"HID++ 1.0 error 3 in a short report", {.kind = HidFault::Kind::hidpp10Error, .code = 0x03},
         HidStatus::success(), {"10 01 8F 00 1A 03 00"}, Outcome::error},
        {"the output report is refused", {.kind = HidFault::Kind::writeFails}, HidStatus::fromErrno(EIO), {},
         Outcome::writeFailed},
        {"refused with another status", {.kind = HidFault::Kind::writeFails, .status = EPIPE},
         HidStatus::fromErrno(EPIPE), {}, Outcome::writeFailed},
    };
    for (const auto& row : rows) {
        HidFault once = row.fault;
        // Limits the fault to one hit, so the second ping in the loop body can show that it is
        // used up and does not leak into the next row.
        once.times = 1;
        ASSERT_TRUE(hid->addFault("bolt", once));
        // Empties the log so that entry 0 is the ping of this row.
        hid->clearRequests();
        EXPECT_EQ(send(bolt, ping), row.status) << row.comment;
        EXPECT_EQ(take("bolt"), row.replies) << row.comment;
        ASSERT_EQ(hid->requests().size(), 1u) << row.comment;
        EXPECT_EQ(hid->requests()[0].outcome, row.outcome) << row.comment;
        EXPECT_TRUE(send(bolt, ping).ok()) << row.comment;
        EXPECT_EQ(take("bolt"), Hexes{pong}) << row.comment << ": the fault hit once";
    }
}

TEST_F(SimHidFaults, FaultsSelectByDeviceFeatureAndFunction) {
    auto bolt = open("bolt");
    // Silence reading the gesture button's reporting (0x1B04 function 2) on device 1 only.
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .device = 1, .feature = 0x1B04, .function = 2}));
    EXPECT_TRUE(send(bolt, "11 01 09 2A 00 C3").ok());
    EXPECT_EQ(take("bolt"), Hexes{}) << "that request is lost, again and again";
    // No times were given, so the fault does not wear off: the same request is lost a second time.
    EXPECT_TRUE(send(bolt, "11 01 09 2A 00 C3").ok());
    EXPECT_EQ(take("bolt"), Hexes{});
    EXPECT_TRUE(send(bolt, "11 01 09 0A").ok());
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 09 0A 08")}) << "another function of the feature answers";
    EXPECT_TRUE(send(bolt, "11 01 08 1A").ok());
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 08 1A 55 04 00 00")}) << "another feature answers";

    // A lost write does not reach the mouse.
    ASSERT_TRUE(hid->clearFaults("bolt"));
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::silence, .feature = 0x2121, .function = 2, .times = 1}));
    EXPECT_TRUE(send(bolt, "11 01 0F 2A 06").ok());
    // The write asked for 0x06. The mode is still 0x02, so silence drops the request before it
    // takes effect and does not merely hide the reply.
    EXPECT_EQ(hid->mouseState("bolt", 1)->hiResWheelMode, 0x02);
}

TEST_F(SimHidFaults, LateAnswersComeAfterTheClockMoves) {
    auto bolt = open("bolt");
    ASSERT_TRUE(hid->addFault("bolt", {.kind = HidFault::Kind::late,
                                        .feature = 0x0000,
                                        .function = 0,
                                        .delay = seconds(0.5),
                                        .times = 1}));
    EXPECT_TRUE(send(bolt, "11 01 00 0A 1B 04").ok());
    EXPECT_TRUE(take("bolt").empty()) << "not yet";
    // The single hit went to the first lookup, so this one, for feature 0x2110, is answered
    // immediately with index 0E.
    EXPECT_TRUE(send(bolt, "11 01 00 0A 21 10").ok());
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 00 0A 0E 00 00")}) << "the next lookup answers at once";
    // The delay is 0.5 s on the manual clock: nothing at 0.4 s, then the answer once another 0.1 s
    // has passed. Moving the clock is not enough; the loop must be turned to deliver it.
    clock->advance(seconds(0.4));
    loop->runUntilIdle();
    EXPECT_TRUE(take("bolt").empty());
    clock->advance(seconds(0.1));
    loop->runUntilIdle();
    // Both replies start with 11 01 00 0A, so a host that matches by address alone would take
    // index 09 as the answer to a later lookup.
    EXPECT_EQ(take("bolt"), Hexes{reply("11 01 00 0A 09 00 05")})
        << "the late answer to the first lookup: same address, another feature's index";
    EXPECT_EQ(hid->requests()[0].outcome, Outcome::late);
}

TEST_F(SimHidFaults, Noise) {
    struct Row {
        const char* comment;
        HidNoise noise;
        std::size_t buffer;
        std::vector<std::pair<std::uint32_t, std::string>> reports;
    };
    const std::string long64 = toHex(padded(hex("11 01 00 1A 04 05 5A"), 64));
    // Each stray report is the real reply with one part of its address changed: device 01 to 02,
    // function 1A to 2A, or software id 1A to 1E. It comes before the real one, so a host that
    // takes the first report gets it wrong. Cutting the 64-byte report to 20 bytes loses only
    // zeros, which makes it equal to pong. substr(3) removes the text "11 ", yet the id passed
    // beside the bytes is still 0x11.
    const std::vector<Row> rows = {
        {"another device index first", {.otherDevice = true}, 64,
         {{0x11, reply("11 02 00 1A 04 05 5A")}, {0x11, pong}}},
        {"another function first", {.otherFunction = true}, 64, {{0x11, reply("11 01 00 2A 04 05 5A")}, {0x11, pong}}},
        {"another software id first", {.otherSoftwareId = true}, 64,
         {{0x11, reply("11 01 00 1E 04 05 5A")}, {0x11, pong}}},
        {"64-byte reports", {.longReports = true}, 64, {{0x11, long64}}},
        {"64-byte reports into a 20-byte buffer are cut", {.longReports = true}, 20, {{0x11, pong}}},
        {"without the leading report id", {.withoutReportId = true}, 64, {{0x11, pong.substr(3)}}},
    };
    for (const auto& row : rows) {
        auto d = device("bolt");
        ASSERT_TRUE(d->open().ok());
        // Declared before the subscription, whose callback refers to it, so it is destroyed after
        // it.
        std::vector<std::pair<std::uint32_t, std::string>> got;
        auto sub = d->onInputReport(row.buffer, [&](std::uint32_t id, std::span<const std::uint8_t> r) {
            got.emplace_back(id, toHex(r));
        });
        // Setting noise replaces the previous row's setting; if it were added, later rows would
        // receive more stray reports than they list.
        ASSERT_TRUE(hid->setNoise("bolt", row.noise));
        EXPECT_TRUE(send(d, ping).ok());
        EXPECT_EQ(got, row.reports) << row.comment;
    }
}

TEST_F(SimHidFaults, NoiseOnErrorsCopiesTheirAddress) {
    auto bolt = open("bolt");
    ASSERT_TRUE(hid->setNoise("bolt", {.otherFunction = true}));
    EXPECT_TRUE(send(bolt, "11 04 00 1A 00 00 5A").ok());
    // In an error the failed request's address sits one byte further on, after the 8F. The noise
    // must therefore change that copy, 1A to 2A, and leave the code 08 alone.
    EXPECT_EQ(take("bolt"), (Hexes{"10 04 8F 00 2A 08 00", "10 04 8F 00 1A 08 00"}));
}

TEST_F(SimHidFaults, RequestLog) {
    auto bolt = open("bolt");
    hid->clearRequests();
    EXPECT_TRUE(send(bolt, "11 01 09 3A 00 C3 33 00 00").ok());
    EXPECT_TRUE(send(bolt, "11 04 00 1A 00 00 5A").ok());
    // Written directly because send() would pad it to a long report. The write succeeds, but the
    // device gives it no answer and logs it as ignored.
    EXPECT_TRUE(bolt->setOutputReport(0x10, hex("10 01 00 1A 00 00 00")).ok());
    const auto log = hid->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].interface, "bolt");
    EXPECT_EQ(log[0].device, 1);
    EXPECT_EQ(log[0].featureIndex, 9);
    EXPECT_EQ(log[0].feature, 0x1B04);
    // The byte 3A splits into function 3 and software id 0x0A.
    EXPECT_EQ(log[0].function, 3);
    EXPECT_EQ(log[0].softwareId, 0x0A);
    EXPECT_TRUE(log[0].paramsStartWith(hex("00 C3 33 00 00")));
    EXPECT_EQ(log[0].params.size(), 16u);
    EXPECT_EQ(log[0].outcome, Outcome::answered);
    // Without a mouse at that index there is no feature table to look in, so the feature stays
    // unknown while the request is still logged.
    EXPECT_EQ(log[1].feature, std::nullopt) << "nothing paired at 4";
    EXPECT_EQ(log[1].outcome, Outcome::error);
    EXPECT_EQ(log[2].outcome, Outcome::ignored) << "not a long report";
    hid->clearRequests();
    EXPECT_TRUE(hid->requests().empty());
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
