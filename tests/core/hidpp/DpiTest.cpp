/*
 * Checks how DPI is read and set through two HID++ features, and how the list of supported values
 * is understood. Both features deliver the same kind of list, one in a single reply and the other
 * in pages that must be joined before parsing. The joined bytes then go either to dpiRange, which
 * keeps the lowest value, the highest value and one step, or to dpiChoices, which keeps each run
 * of values and can find the nearest one allowed.
 */
#include <gtest/gtest.h>

#include "core/hidpp/AdjustableDpi.h"
#include "core/hidpp/DpiRange.h"
#include "core/hidpp/ExtendedDpi.h"
#include "core/json/Writer.h"
#include "tests/support/Hex.h"

namespace kestrilo::Hidpp {
namespace {

using test::hex;
using test::toHex;

TEST(HidppAdjustableDpi, RequestsAndReplies) {
    struct RequestRow {
        const char* comment;
        Request request;
        const char* expected;
    };
    // The fourth byte holds the function in its high nibble and the software id A in its low one,
    // so 1A, 2A and 3A are functions 1, 2 and 3. The DPI follows the sensor byte, high byte first:
    // 1600 is 06 40.
    const std::vector<RequestRow> requests = {
        {"DPI list of sensor 0", request(1, 7, AdjustableDpi::getSensorDpiList, std::array<Byte, 1>{0}),
         "11 01 07 1A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"current DPI of sensor 0", request(1, 7, AdjustableDpi::getSensorDpi, std::array<Byte, 1>{0}),
         "11 01 07 2A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"set 1600 DPI", request(1, 7, AdjustableDpi::setSensorDpi, AdjustableDpi::setSensorDpiArgs(1600)),
         "11 01 07 3A 00 06 40 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& row : requests) EXPECT_EQ(toHex(row.request), row.expected) << row.comment;

    struct Row {
        const char* comment;
        const char* reply;
        DpiReading expected;
    };
    // The DPI is in bytes 5-6 and the default in bytes 7-8. A value is read only when both of its
    // bytes have arrived, and 0 stands for a missing one. With 8 bytes the default has only its
    // high byte 03, so it stays 0 instead of becoming a wrong number.
    const std::vector<Row> rows = {
        {"1600 DPI, default 800", "11 01 07 2A 00 06 40 03 20", {1600, 800}},
        {"7 bytes: DPI without default", "11 01 07 2A 00 06 40", {1600, 0}},
        {"8 bytes: still no default", "11 01 07 2A 00 06 40 03", {1600, 0}},
        {"6 bytes: nothing", "11 01 07 2A 00 06", {0, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(adjustableDpi(hex(row.reply)), row.expected) << row.comment;

    // The list starts at byte 5 of the reply: 200, step 50, 8000, end.
    const auto list = hex("11 01 07 1A 00 00 C8 E0 32 1F 40 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(dpiRange(ByteView(list).subspan(AdjustableDpi::listAt)), (DpiRange{200, 8000, 50}));
}

TEST(HidppExtendedDpi, RequestsAndReplies) {
    struct RequestRow {
        const char* comment;
        Request request;
        const char* expected;
    };
    // The page number is the third argument byte, after two zeros. A set request carries the DPI
    // twice, once per axis, and then the lift-off byte: 3200 is 0C 80.
    const std::vector<RequestRow> requests = {
        {"DPI list page 3", request(1, 8, ExtendedDpi::getDpiList, ExtendedDpi::getDpiListArgs(3)),
         "11 01 08 2A 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"current DPI of sensor 0", request(1, 8, ExtendedDpi::getSensorDpi, std::array<Byte, 1>{0}),
         "11 01 08 5A 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"set 3200 DPI on both axes, lift-off 2",
         request(1, 8, ExtendedDpi::setSensorDpi, setExtendedDpiArgs(3200, 2)),
         "11 01 08 6A 00 0C 80 0C 80 02 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& row : requests) EXPECT_EQ(toHex(row.request), row.expected) << row.comment;

    struct Row {
        const char* comment;
        const char* reply;
        DpiReading expected;
    };
    // Here the default starts at byte 9, behind the values of both axes, so a reply needs 11 bytes
    // to give it. Cut to 10 bytes it still yields 3200, with 0 for the default.
    const std::vector<Row> rows = {
        {"3200 x 3200, default 800 x 800, lift-off 2", "11 01 08 5A 00 0C 80 0C 80 03 20 03 20 02", {3200, 800}},
        {"10 bytes: no default", "11 01 08 5A 00 0C 80 0C 80 03", {3200, 0}},
        {"6 bytes: nothing", "11 01 08 5A 00 0C", {0, 0}},
    };
    for (const auto& row : rows) EXPECT_EQ(extendedDpi(hex(row.reply)), row.expected) << row.comment;
}

TEST(HidppExtendedDpi, ListEntriesStraddlePages) {
    // 400 ... 2800 in steps of 400, then the end: 16 bytes, so the entry 2800
    // (0A F0) begins in page 0 and ends in page 1.
    const auto page0 = hex("11 01 08 2A 00 00 00 01 90 03 20 04 B0 06 40 07 D0 09 60 0A");
    const auto page1 = hex("11 01 08 2A 00 00 01 F0 00 00 00 00 00 00 00 00 00 00 00 00");
    // The pages are joined as raw bytes before any entry is read, because a page holds an odd
    // number of bytes. Parsed alone, page 1 would begin with F0 00 and look like a step marker of
    // 4096, and 2800 would be lost.
    Bytes joined;
    for (const auto* page : {&page0, &page1}) {
        joined.insert(joined.end(), page->begin() + ExtendedDpi::pageAt, page->end());
    }
    EXPECT_EQ(ExtendedDpi::pageLength, 13u);
    // There is no step although the values lie 400 apart: a step comes from a marker and is not
    // worked out from the values.
    EXPECT_EQ(dpiRange(joined), (DpiRange{400, 2800, std::nullopt}));
    // Page 0 alone ends at its lone trailing byte.
    EXPECT_EQ(dpiRange(ByteView(page0).subspan(ExtendedDpi::pageAt)), (DpiRange{400, 2400, std::nullopt}));
}

TEST(HidppDpiRange, Lists) {
    struct Row {
        const char* comment;
        const char* list;
        DpiRange expected;
    };
    // Entries are two bytes, high byte first. Zero ends the list, an entry from 0xE000 up is a
    // step marker, and anything else is a value. E0 32 therefore means a step of 0x32 = 50. The
    // range takes its lowest and highest from the values alone, so a marker without values leaves
    // both empty.
    const std::vector<Row> rows = {
        {"200, step 50, 8000, end", "00 C8 E0 32 1F 40 00 00", {200, 8000, 50}},
        {"400, 800, 1600, end: no step", "01 90 03 20 06 40 00 00", {400, 1600, std::nullopt}},
        {"values need not be sorted", "06 40 01 90 03 20", {400, 1600, std::nullopt}},
        {"only the first marker counts", "E0 32 E0 64 01 90", {400, 400, 50}},
        {"a marker's low 13 bits", "FF FF 01 90", {400, 400, 0x1FFF}},
        {"0xDFFF is a value, not a marker", "DF FF", {0xDFFF, 0xDFFF, std::nullopt}},
        {"entries after the end are not read", "01 90 00 00 06 40", {400, 400, std::nullopt}},
        {"a lone trailing byte ends the list", "01 90 03", {400, 400, std::nullopt}},
        {"a marker alone", "E0 64", {std::nullopt, std::nullopt, 100}},
        {"empty", "", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(dpiRange(hex(row.list)), row.expected) << row.comment;
}

// The whole list: a marker joins the values on either side of it into a run;
// values with none between them stand alone.
TEST(HidppDpiChoices, ListsAndTheNearestValueTheyAllow) {
    using Run = DpiChoices::Run;
    struct Row {
        const char* comment;
        const char* list;
        std::vector<Run> runs;
    };
    // A run is its first value, its last value and the step, and a lone value is a run onto itself
    // with step 0. In the first row 1000 has a marker on each side, so it ends one run and starts
    // the next. Of two markers in a row the last counts here, while dpiRange keeps the first.
    const std::vector<Row> rows = {
        {"two markers: 100 to 1000 by 10, on to 32000 by 50", "00 64 E0 0A 03 E8 E0 32 7D 00 00 00",
         {{100, 1000, 10}, {1000, 32000, 50}}},
        {"values alone", "01 90 03 20 06 40 00 00", {{400, 400, 0}, {800, 800, 0}, {1600, 1600, 0}}},
        {"a value alone, then a run", "00 C8 01 90 E0 32 1F 40", {{200, 200, 0}, {400, 8000, 50}}},
        {"the last marker between two values counts", "01 90 E0 32 E0 64 07 D0", {{400, 2000, 100}}},
        {"a marker before any value, and one at the end, join nothing", "E0 32 01 90 E0 32", {{400, 400, 0}}},
        {"entries after the end are not read", "01 90 00 00 E0 32 06 40", {{400, 400, 0}}},
        {"empty", "", {}},
    };
    for (const auto& row : rows) EXPECT_EQ(dpiChoices(hex(row.list)).runs, row.runs) << row.comment;

    const DpiChoices proX2{{{100, 1000, 10}, {1000, 32000, 50}}};
    // These runs allow 400, 700, 1000 and 1025, which leaves a gap between two runs where no step
    // applies.
    const DpiChoices odd{{{400, 1000, 300}, {1025, 1025, 0}}};
    struct Near {
        const DpiChoices* choices;
        std::int64_t asked, nearest;
        bool allowed;
    };
    // A tie goes to the higher value: 1225 lies midway between 1200 and 1250 and gives 1250. The
    // step is that of the run around the number, so 1230 is not allowed although it is a multiple
    // of 10. Numbers outside the list go to its ends, as 50 does to 100. Between two runs the
    // closer end wins: 1013 is 13 away from 1000 but 12 from 1025.
    const std::vector<Near> near = {
        {&proX2, 1234, 1250, false}, {&proX2, 1224, 1200, false}, {&proX2, 1225, 1250, false},
        {&proX2, 1230, 1250, false}, {&proX2, 31990, 32000, false}, {&proX2, 31950, 31950, true},
        {&proX2, 1010, 1000, false}, {&proX2, 995, 1000, false}, {&proX2, 994, 990, false},
        {&proX2, 990, 990, true},    {&proX2, 50, 100, false},     {&proX2, 99999, 32000, false},
        {&odd, 1000, 1000, true},    {&odd, 1013, 1025, false},    {&odd, 1012, 1000, false},
        {&odd, 850, 1000, false},    {&odd, 849, 700, false},
    };
    for (const auto& n : near) {
        EXPECT_EQ(n.choices->nearest(n.asked), n.nearest) << n.asked;
        EXPECT_EQ(n.choices->allows(n.asked), n.allowed) << n.asked;
    }
    // Without runs there is no nearest value, and the number asked for is not handed back.
    EXPECT_EQ(DpiChoices{}.nearest(1600), std::nullopt);
    EXPECT_EQ(json::write(proX2.toJSON(), json::Layout::Compact).value_or(""), "[[100,1000,10],[1000,32000,50]]");
}

}  // namespace
}  // namespace kestrilo::Hidpp
