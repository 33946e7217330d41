#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/platform/sim/hid/SimHidFixture.h"

namespace kestrilo::platform::sim::test {
namespace {

using SimHidRequestLog = SimHidFixture;

// A long run keeps the latest requests only, and the log can be emptied.
TEST_F(SimHidRequestLog, KeepsTheLatestWindowOfRequests) {
    auto bolt = open("bolt");
    constexpr std::size_t extra = 3;
    for (std::size_t i = 0; i < SimHid::requestsKept + extra; ++i)
    {
        char request[32];
        std::snprintf(request, sizeof request, "11 01 00 1A 00 00 %02zX", i % 256);
        ASSERT_TRUE(send(bolt, request).ok());
    }
    auto log = hid->requests();
    ASSERT_EQ(log.size(), SimHid::requestsKept);
    // The ping's third parameter byte tells the requests apart.
    EXPECT_EQ(log.front().params.at(2), extra % 256);
    EXPECT_EQ(log.back().params.at(2), (SimHid::requestsKept + extra - 1) % 256);
    hid->clearRequests();
    EXPECT_TRUE(hid->requests().empty());
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
