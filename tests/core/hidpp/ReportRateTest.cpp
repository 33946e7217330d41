/*
 * Checks how the report rate is read and set through two HID++ features that encode it
 * differently. The older one works with intervals in milliseconds and the newer one with an index
 * into a fixed row of rates, so each has its own conversion from a bit mask to Hz. The requests
 * that switch the onboard profile mode are checked along with them.
 */
#include <gtest/gtest.h>

#include "core/hidpp/ExtendedReportRate.h"
#include "core/hidpp/OnboardProfiles.h"
#include "core/hidpp/ReportRate.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;
using Rates = std::vector<std::int64_t>;

TEST(HidppReportRate, Requests) {
    struct Row {
        const char* comment;
        Request request;
        const char* expected;
    };
    // The same task has different function numbers in the two features: reading the mask is
    // function 0 in 0x8060 but 1 in 0x8061. The argument differs as well, with 2 meaning 2 ms in
    // the first and 3 meaning 1000 Hz in the second.
    const std::vector<Row> rows = {
        {"0x8060 interval mask", request(1, 9, ReportRate::getRateList),
         "11 01 09 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8060 current interval", request(1, 9, ReportRate::getRate),
         "11 01 09 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8060 set an interval of 2 ms", request(1, 9, ReportRate::setRate, std::array<Byte, 1>{2}),
         "11 01 09 2A 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8061 rate mask", request(1, 10, ExtendedReportRate::getRateList),
         "11 01 0A 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8061 current index", request(1, 10, ExtendedReportRate::getRate),
         "11 01 0A 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8061 set index 3 (1000 Hz)", request(1, 10, ExtendedReportRate::setRate, std::array<Byte, 1>{3}),
         "11 01 0A 3A 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8100 get mode", request(1, 11, OnboardProfiles::getMode),
         "11 01 0B 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"0x8100 host mode", request(1, 11, OnboardProfiles::setMode, std::array<Byte, 1>{OnboardProfiles::hostMode}),
         "11 01 0B 1A 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& row : rows) EXPECT_EQ(toHex(row.request), row.expected) << row.comment;
}

TEST(HidppReportRate, LegacyRatesWalkBit7DownToBit0) {
    // Bit n stands for an interval of n + 1 ms, and the rate is 1000 divided by it, rounded down:
    // bit 6 is 7 ms and gives 142. Going from the longest interval to the shortest puts the rates
    // in rising order.
    const std::vector<std::pair<Byte, Rates>> rows = {
        {0x01, {1000}},
        {0x8A, {125, 250, 500}},  // bits 7, 3 and 1: 8 ms, 4 ms, 2 ms
        {0xFF, {125, 142, 166, 200, 250, 333, 500, 1000}},
        {0x04, {333}},  // 3 ms, integer division
        {0x00, {}},
    };
    for (const auto& [mask, rates] : rows) EXPECT_EQ(legacyRates(mask), rates) << int(mask);
}

TEST(HidppExtendedReportRate, MaskAndIndexes) {
    // Bit n stands for 125 Hz doubled n times, so bit 3 is 1000. In 0x0088 bits 3 and 7 are set,
    // and bit 7 is ignored.
    const std::vector<std::pair<std::uint16_t, Rates>> masks = {
        {0x0007, {125, 250, 500}},
        {0x007F, {125, 250, 500, 1000, 2000, 4000, 8000}},
        {0xFF80, {}},  // bits above 6 add nothing
        {0x0088, {1000}},
    };
    for (const auto& [mask, rates] : masks) EXPECT_EQ(ratesFromMask(mask), rates) << mask;
    // The mask is bytes 4-5 of the reply, big-endian.
    EXPECT_EQ(ratesFromMask(be16(hex("11 01 0A 1A 00 0F"), ExtendedReportRate::maskAt)), (Rates{125, 250, 500, 1000}));

    // Only the indexes 0 to 6 have a rate. Anything outside gives no value instead of the nearest
    // one.
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> indexes = {
        {-1, std::nullopt}, {0, 125}, {3, 1000}, {6, 8000}, {7, std::nullopt}, {255, std::nullopt}};
    for (auto [index, hz] : indexes) EXPECT_EQ(reportRateHz(index), hz) << index;

    // The way back needs an exact rate: 300 is not rounded to 250.
    const std::vector<std::pair<std::int64_t, std::optional<Byte>>> rates = {
        {125, 0}, {1000, 3}, {8000, 6}, {300, std::nullopt}, {0, std::nullopt}};
    for (auto [hz, index] : rates) EXPECT_EQ(reportRateIndex(hz), index) << hz;
}

}  // namespace
}  // namespace kestrilo::Hidpp
