// The cache of every computer's statistics: read back only when whole,
// written atomically, removed silently.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/stats/StatsCache.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::writeFile;

class StatsCacheTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path dir = root / "data";
    std::filesystem::path logFolder = root / "log";
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.string()};
};

TEST_F(StatsCacheTest, ASavedCacheLoadsBackInItsOrder) {
    StatsCache cache{{RemoteComputer{"b", "windows", "Gaming PC", "2026-12-01T10:00:00Z", JSONValue::Array{1, "x"}},
                      RemoteComputer{"a", "mac", "Studio", "2026-12-02T10:00:00Z", JSONValue(JSONValue::Object{})}}};
    cache.save(dir);
    EXPECT_EQ(StatsCache::load(dir), cache);
    StatsCache::deleteFrom(dir);
    EXPECT_FALSE(std::filesystem::exists(dir / "stats-cache.json"));
    StatsCache::deleteFrom(dir);  // nothing there: no complaint
    EXPECT_TRUE(testing::diagMessages(logFolder).empty());
}

TEST_F(StatsCacheTest, AnythingButAWholeCacheReadsAsNone) {
    const std::vector<std::string> files = {
        "not json",
        "[]",
        R"({"computers": {}})",
        R"({"computers": [{"id": "a", "platform": "mac", "name": "n", "stats": {}}]})",  // no updatedAt
        R"({"computers": [null]})",
    };
    for (const auto& text : files) {
        writeFile(dir / "stats-cache.json", text);
        EXPECT_EQ(StatsCache::load(dir), std::nullopt) << text;
    }
    EXPECT_TRUE(testing::diagMessages(logFolder).empty()) << "nothing is logged";
}

TEST_F(StatsCacheTest, AFailedWriteIsLogged) {
    writeFile(root / "blocked", "a file where the data folder should be");
    StatsCache{}.save(root / "blocked");
    EXPECT_THAT(testing::diagMessages(logFolder), ElementsAre(StartsWith("stats: SAVE CACHE FAILED ")));
}

}  // namespace
}  // namespace kestrilo
