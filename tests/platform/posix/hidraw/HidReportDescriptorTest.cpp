/*
 * Feeds hand-written report descriptors, given as hex text, to the summarizer and checks two
 * results: the usage pairs of the top-level application collections, in descriptor order, and
 * whether the reports carry ids. One table covers well-formed, odd and broken input; a second test
 * covers input longer than the allowed maximum.
 */
#include "platform/posix/hidraw/HidReportDescriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Hex.h"

namespace kestrilo::platform {
namespace {

using Pairs = std::vector<HidUsagePair>;

TEST(HidReportDescriptor, TopLevelApplicationCollections) {
    struct Row {
        const char* comment;
        const char* bytes;
        Pairs applications;
        bool numbered;
    };
    // Item data is little endian, so "06 00 FF" sets page 0xFF00 and "0A 02 02" is usage 0x0202.
    // The extended usage "0B 02 00 01 00" reads as 0x00010002, page 1 and usage 2, and so
    // overrides the page 0x0C set just before it. An "85" item gives a report id, which is what
    // makes a row numbered.
    const std::vector<Row> rows = {
        {"a receiver's HID++ interface: short (10) and long (11) reports on page FF00",
         "06 00 FF 09 01 A1 01 85 10 75 08 95 06 15 00 26 FF 00 09 01 81 00 09 01 91 00 C0 "
         "06 00 FF 09 02 A1 01 85 11 75 08 95 13 15 00 26 FF 00 09 02 81 00 09 02 91 00 C0",
         {{0xFF00, 1}, {0xFF00, 2}},
         true},
        {"a plain mouse: the pointer's physical collection is not top level; no report ids",
         "05 01 09 02 A1 01 09 01 A1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 C0 C0",
         {{1, 2}},
         false},
        {"a Bluetooth mouse: mouse, keyboard and the HID++ collection of page FF43",
         "05 01 09 02 A1 01 85 02 C0 05 01 09 06 A1 01 85 01 C0 06 43 FF 0A 02 02 A1 01 85 11 C0",
         {{1, 2}, {1, 6}, {0xFF43, 0x0202}},
         true},
        {"an extended (4-byte) usage names its own page",
         "05 0C 0B 02 00 01 00 A1 01 C0",
         {{1, 2}},
         false},
        {"a logical collection at top level is not an application",
         "05 01 09 02 A1 02 C0 05 01 09 06 A1 01 C0",
         {{1, 6}},
         false},
        {"push and pop restore the usage page",
         "05 01 A4 06 00 FF B4 09 02 A1 01 C0",
         {{1, 2}},
         false},
        {"a collection without a usage has a missing usage",
         "05 01 A1 01 C0",
         {{1, std::nullopt}},
         false},
        {"a long item is skipped whole",
         "FE 02 10 AA BB 05 01 09 02 A1 01 C0",
         {{1, 2}},
         false},
        {"a truncated item ends the walk with what was found",
         "05 01 09 02 A1 01 C0 06 00",
         {{1, 2}},
         false},
        {"only the first usage before the collection counts",
         "05 01 09 06 09 02 A1 01 C0",
         {{1, 6}},
         false},
        {"a stray end collection does not underflow",
         "C0 C0 05 01 09 02 A1 01 C0",
         {{1, 2}},
         false},
        {"empty", "", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.comment);
        auto bytes = test::hex(row.bytes);
        auto summary = HidReportDescriptor::summarize(bytes);
        EXPECT_EQ(summary.applications, row.applications);
        EXPECT_EQ(summary.numberedReports, row.numbered);
    }
}

TEST(HidReportDescriptor, NothingPastTheKernelsLimitIsRead) {
    // The filler takes up exactly the maximum, so the mouse collection starts at the first byte
    // beyond it. A walk that went on would report {1, 2} instead of nothing.
    std::vector<std::uint8_t> bytes(HidReportDescriptor::maximumLength, 0x00);  // Main item 0 with no data, ignored
    for (auto b : test::hex("05 01 09 02 A1 01 C0")) bytes.push_back(b);
    EXPECT_EQ(HidReportDescriptor::summarize(bytes).applications, Pairs{});
}

}  // namespace
}  // namespace kestrilo::platform
