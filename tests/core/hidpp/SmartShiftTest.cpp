/*
 * Checks the bytes exchanged for the wheel's ratchet and free-spin modes against hex text.
 * Requests are built for two features that share an argument layout but number their functions
 * differently. Replies are decoded into a SmartShiftState, and the argument builders produce the
 * three bytes for a write, either from a previous reply, so that its other bytes survive, or from
 * settings, where the sensitivity is clamped.
 */
#include <gtest/gtest.h>

#include "core/hidpp/SmartShift.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;

// Builds the expected state for a reply that was decoded, so supported is fixed to true; a mode of
// nullopt stands for a mode byte that is neither 1 nor 2.
SmartShiftState supported(std::optional<std::string> mode, bool automatic, std::int64_t sensitivity) {
    return {.supported = true, .wheelMode = std::move(mode), .automatic = automatic, .sensitivity = sensitivity};
}

TEST(HidppSmartShift, RequestsOfBothFeatures) {
    struct Row {
        const char* comment;
        Request request;
        const char* expected;
    };
    // Sensitivity 20 is 0x14 and lands in the second argument byte, after a mode byte of 00.
    const SmartShiftArgs auto20 = smartShiftArgs({.automatic = true, .sensitivity = 20});
    const std::vector<Row> rows = {
        {"0x2110 reads with function 0", request(1, 12, SmartShift::getMode),
         "11 01 0C 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x2110 writes with function 1", request(1, 12, SmartShift::setMode, auto20),
         "11 01 0C 1A 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x2111 reads with function 1", request(1, 13, SmartShiftEnhanced::getMode),
         "11 01 0D 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x2111 writes with function 2", request(1, 13, SmartShiftEnhanced::setMode, auto20),
         "11 01 0D 2A 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    // The function number sits in the high half of the fourth byte, above a constant A: function 0
    // gives 0A, function 2 gives 2A. Unused argument bytes are zero up to 20 bytes.
    for (const auto& row : rows) EXPECT_EQ(toHex(row.request), row.expected) << row.comment;
}

TEST(HidppSmartShift, StateFromTheReply) {
    struct Row {
        const char* comment;
        const char* reply;
        SmartShiftState expected;
    };
    // The payload starts at the fifth byte: mode, then the auto-disengage value. Both 00 and FF
    // mean not automatic and report 50, while 01 to FE mean automatic with the value capped at 50,
    // so FE (254) still gives automatic at 50.
    const std::vector<Row> rows = {
        {"free spin, auto-disengage 0", "11 01 0D 1A 01 00 00", supported("free", false, 50)},
        {"ratchet, never disengages", "11 01 0D 1A 02 FF 00", supported("ratchet", false, 50)},
        {"ratchet, auto at 10", "11 01 0D 1A 02 0A 00", supported("ratchet", true, 10)},
        {"auto at 1", "11 01 0D 1A 02 01 00", supported("ratchet", true, 1)},
        {"auto at 49", "11 01 0D 1A 02 31 00", supported("ratchet", true, 49)},
        {"50 and above read as 50", "11 01 0D 1A 02 32 00", supported("ratchet", true, 50)},
        {"254 is still automatic", "11 01 0D 1A 02 FE 00", supported("ratchet", true, 50)},
        {"mode 3: no wheel mode, still supported", "11 01 0D 1A 03 05 00", supported(std::nullopt, true, 5)},
        {"missing bytes count as 0", "11 01 0D 1A", supported(std::nullopt, false, 50)},
    };
    for (const auto& row : rows) EXPECT_EQ(smartShiftState(hex(row.reply)), row.expected) << row.comment;
}

TEST(HidppSmartShift, ModeWritesKeepTheOtherBytes) {
    struct Row {
        const char* comment;
        SmartShiftArgs args;
        const char* expected;
    };
    // The three replies differ in the mode byte alone; the distinct non-zero bytes 1E and 32 make
    // a lost or swapped byte show up.
    const auto freeSpin = hex("11 01 0D 1A 01 1E 32");
    const auto ratchet = hex("11 01 0D 1A 02 1E 32");
    const auto other = hex("11 01 0D 1A 03 1E 32");
    // Toggling sends mode 1 to 2 and the other modes tested to 1. The cut reply still yields three
    // bytes, with zeros for the two it lacks.
    const std::vector<Row> rows = {
        {"toggle from free spin: ratchet", toggledWheelMode(freeSpin), "02 1E 32"},
        {"toggle from ratchet: free spin", toggledWheelMode(ratchet), "01 1E 32"},
        {"toggle from any other mode: free spin", toggledWheelMode(other), "01 1E 32"},
        {"toggle of a cut reply: missing bytes 0", toggledWheelMode(hex("11 01 0D 1A 01")), "02 00 00"},
        {"set free spin", withWheelMode(ratchet, true), "01 1E 32"},
        {"set ratchet while in ratchet: still written", withWheelMode(ratchet, false), "02 1E 32"},
    };
    for (const auto& row : rows) EXPECT_EQ(toHex(row.args), row.expected) << row.comment;
}

TEST(HidppSmartShift, SettingsArgsClampTheSensitivity) {
    struct Row {
        SmartShiftSettings settings;
        const char* expected;
    };
    // When automatic is on, the sensitivity is held to 1 to 50: 25 becomes 0x19, 80 becomes 0x32,
    // and 0 or -7 becomes 01. The lower bound matters because a value of 00 would read back as not
    // automatic. When it is off, the sensitivity is ignored and FF is written.
    const std::vector<Row> rows = {
        {{true, 0}, "00 01 00"},    {{true, 1}, "00 01 00"},  {{true, 25}, "00 19 00"},
        {{true, 50}, "00 32 00"},   {{true, 80}, "00 32 00"}, {{true, -7}, "00 01 00"},
        {{false, 25}, "00 FF 00"},  {{false, 0}, "00 FF 00"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toHex(smartShiftArgs(row.settings)), row.expected)
            << row.settings.automatic << " " << row.settings.sensitivity;
    }
}

}  // namespace
}  // namespace kestrilo::Hidpp
