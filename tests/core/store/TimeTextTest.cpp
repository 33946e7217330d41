// Fixed-form time texts: Gregorian digits from the calendar functions.

#include <gtest/gtest.h>

#include <chrono>

#include "core/store/TimeText.h"
#include "tests/support/ScopedEnvironment.h"

namespace kestrilo {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using TimeText::Zone;

// Checks that TimeText::format turns a moment and a pattern into the expected text, in UTC or in
// the zone that TZ names. Each test sets TZ through a ScopedEnvironment first, so the local
// results do not depend on the machine's own zone.
system_clock::time_point at(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(TimeTextTest, Formats) {
    // 1741943700000 ms is 2025-03-14 09:15:00 UTC.
    constexpr std::int64_t kMarch14 = 1741943700000;
    // POSIX gives the offset that leads from local time to UTC, so -5:30 is a zone ahead of it:
    // 09:15 UTC reads 14:45 here.
    testing::ScopedEnvironment india{"TZ", "<+0530>-5:30"};
    struct Row {
        std::int64_t ms;
        const char* pattern;
        Zone zone;
        const char* text;
    };
    for (const Row& row : std::initializer_list<Row>{
             {kMarch14, "yyyyMMddHHmmss", Zone::utc, "20250314091500"},
             {kMarch14, "yyyyMMdd-HHmmss", Zone::local, "20250314-144500"},
             {kMarch14 + 999, "HH:mm:ss.SSS", Zone::utc, "09:15:00.999"},  // milliseconds truncated
             {kMarch14 + 18 * 3600 * 1000 + 7, "yyyyMMdd-HHmmss.SSS", Zone::local, "20250315-084500.007"},
             {0, "yyyyMMddHHmmss", Zone::utc, "19700101000000"},
             {-1, "yyyy-MM-dd HH:mm:ss.SSS", Zone::utc, "1969-12-31 23:59:59.999"},
             {kMarch14, "'at' HH", Zone::utc, "'at' 09"},  // other characters stand for themselves
         }) {
        auto text = TimeText::format(at(row.ms), row.pattern, row.zone);
        ASSERT_TRUE(text) << row.pattern;
        EXPECT_EQ(*text, row.text) << row.ms << " " << row.pattern;
    }
}

// One moment is formatted under two zones in one process, so a zone remembered from the first call
// would fail the second.
TEST(TimeTextTest, LocalFollowsTheZoneOfTheMoment) {
    constexpr std::int64_t kMarch14 = 1741943700000;
    {
        // EST5 is five hours behind UTC and has no daylight rule.
        testing::ScopedEnvironment zone{"TZ", "EST5"};
        EXPECT_EQ(TimeText::format(at(kMarch14), "HH:mm", Zone::local), "04:15");
    }
    {
        testing::ScopedEnvironment zone{"TZ", "UTC0"};
        EXPECT_EQ(TimeText::format(at(kMarch14), "HH:mm", Zone::local), "09:15");
    }
}

}  // namespace
}  // namespace kestrilo
