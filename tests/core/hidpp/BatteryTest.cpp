/*
 * Checks two ways a mouse reports its battery, one as a percentage and one as a voltage, which end
 * in the same battery value. Requests are compared byte for byte, and replies are given as hex
 * text and decoded. A reply that is too short gives no value instead of a partly filled one.
 */
#include <gtest/gtest.h>

#include "core/hidpp/BatteryVoltage.h"
#include "core/hidpp/UnifiedBattery.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;

TEST(HidppUnifiedBattery, StatusReplies) {
    // The request is filled with zeros to 20 bytes although only the first four carry something.
    EXPECT_EQ(toHex(request(2, 5, UnifiedBattery::getStatus)),
              "11 02 05 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    struct Row {
        const char* comment;
        const char* reply;
        std::optional<Battery> expected;
    };
    // The fifth byte is the percentage in hex, so 50 reads as 80 %. The seventh tells charging
    // from full and the eighth is external power. These are independent: status 2 is charging even
    // with the power byte at zero.
    const std::vector<Row> rows = {
        {"80 %, discharging", "11 02 05 1A 50 04 00 00", Battery{80, false, false, false, false}},
        {"50 %, charging, on external power", "11 02 05 1A 32 02 01 01", Battery{50, false, true, true, false}},
        {"status 2: charging slowly", "11 02 05 1A 32 02 02 00", Battery{50, false, true, false, false}},
        {"status 3: full", "11 02 05 1A 64 08 03 01", Battery{100, false, false, true, true}},
        {"status 4 (charge error) is neither", "11 02 05 1A 14 02 04 00", Battery{20, false, false, false, false}},
        {"any non-zero external power byte", "11 02 05 1A 0A 01 00 02", Battery{10, false, false, true, false}},
        {"7 bytes are too short", "11 02 05 1A 50 04 00", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(unifiedBattery(hex(row.reply)), row.expected) << row.comment;
}

TEST(HidppBatteryVoltage, VoltageReplies) {
    EXPECT_EQ(toHex(request(1, 6, BatteryVoltage::getVoltage)),
              "11 01 06 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    struct Row {
        const char* comment;
        const char* reply;
        std::optional<Battery> expected;
    };
    // Bytes five and six are the millivolts, high byte first: 0E C4 is 3780, and (3780 - 3500) / 7
    // is 40 %. In the seventh byte the low bits count only while bit 7 is set, so 03 reports
    // nothing although 81 reports full.
    const std::vector<Row> rows = {
        {"4000 mV, discharging: (500 / 7) = 71.4", "11 01 06 0A 0F A0 00", Battery{71, true, false, false, false}},
        {"3780 mV charging (0x80), on external power", "11 01 06 0A 0E C4 80", Battery{40, true, true, true, false}},
        {"4200 mV full (0x81)", "11 01 06 0A 10 68 81", Battery{100, true, false, true, true}},
        {"0x82: external power, neither charging nor full", "11 01 06 0A 0E C4 82", Battery{40, true, false, true, false}},
        {"0x03 without bit 7 is neither", "11 01 06 0A 0E C4 03", Battery{40, true, false, false, false}},
        {"6 bytes are too short", "11 01 06 0A 0E C4", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(voltageBattery(hex(row.reply)), row.expected) << row.comment;
}

TEST(HidppBatteryVoltage, VoltageToPercentRoundsInFloatingPointThenClamps) {
    // The 700 mV from 3500 to 4200 make 100 steps of 7 mV. Values outside are clamped: 0 mV would
    // come out at about -71 % and 65535 mV far above 100 %.
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {
        {3500, 0}, {4200, 100}, {3000, 0}, {4500, 100}, {3535, 5}, {3507, 1},
        {3527, 4},  // 27 / 7 = 3.86: integer division would give 3
        {3503, 0},  // 0.43
        {3504, 1},  // 0.57
        {0, 0},     {65535, 100},
    };
    for (auto [mv, percent] : rows) EXPECT_EQ(voltageToPercent(mv), percent) << mv << " mV";
}

}  // namespace
}  // namespace kestrilo::Hidpp
