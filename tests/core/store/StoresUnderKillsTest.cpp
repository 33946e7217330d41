// Every store of the data folder that is written aside and moved into place,
// saved by a child process that is killed at random moments: the file is
// always whole, and the next save leaves no temporary beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/probes/StoreSaves.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DiagLog.h"
#include "tests/support/SaveKills.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(folder, code)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class StoresUnderKillsTest : public ::testing::TestWithParam<testing::StoreSaves> {
protected:
    testing::TemporaryFolder logFolder;
    testing::ScopedEnvironment logHere{"KESTRILO_DATA", logFolder.path().string()};
};

TEST_P(StoresUnderKillsTest, SavesKilledAtRandomMomentsLeaveAWholeFileAndNoTemporaryAfterTheNextSave) {
    const auto& store = GetParam();
    testing::TemporaryFolder memory(testing::memoryFolderBase());
    const auto dir = memory / "data";
    const auto file = dir / store.fileName;
    auto save = store.saver(dir);
    save(0);
    save(1);

    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> savesBeforeKill(0, 3);
    const int kills = testing::plannedKills(80);
    int killedMidway = 0;
    // A kill straight after a "saved" line tends to land where the child was
    // preempted, just after writing it, on a loaded machine: a random pause
    // of up to one save of this build puts it anywhere in the child's loop.
    // Every other kill comes the moment a save's temporary appears, which a
    // slow build's loop holds for a sliver of its time. Past the planned
    // kills it goes on until one has landed inside a save, up to `most`
    // rounds in all.
    const auto period = testing::savePeriod(KESTRILO_STORE_SAVE_PROBE, {std::string(store.name), (memory / "pace").string()});
    std::uniform_int_distribution<long> pauseMicros(0, period.count());
    constexpr int most = 1200;
    for (int round = 0; round < kills || (killedMidway == 0 && round < most); ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        testing::TemporaryWatch watch(dir);
        testing::ChildProcess child(KESTRILO_STORE_SAVE_PROBE, {std::string(store.name), dir.string()}, {});
        if (round % 2 == 1) {
            EXPECT_TRUE(watch.waitForOne(std::chrono::seconds(10)));
        } else {
            for (int wanted = savesBeforeKill(random); wanted > 0; --wanted) ASSERT_EQ(child.readLine(), "saved");
            ::usleep(static_cast<useconds_t>(pauseMicros(random)));
        }
        ASSERT_TRUE(child.signal(SIGKILL));
        (void)child.wait();

        auto names = namesIn(dir);
        killedMidway += std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("."); });
        // The computer's id is written only where there is none, so the
        // probe removes it before each save: missing is all right there.
        auto content = testing::readFile(file);
        if (content || store.fileName != Computer::fileName) {
            ASSERT_TRUE(content) << file << " is gone";
            ASSERT_TRUE(store.whole(*content)) << file << " is not whole:\n" << *content;
        }

        save(static_cast<unsigned long>(round));
        ASSERT_THAT(namesIn(dir), ElementsAre(std::string(store.fileName)));
        ASSERT_TRUE(store.whole(testing::readFile(file).value_or("")));
    }
    // The kills did land inside saves, or the test showed nothing.
    EXPECT_GT(killedMidway, 0);
    EXPECT_THAT(testing::diagMessages(logFolder.path()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoresUnderKillsTest, ::testing::ValuesIn(testing::storeSaves()),
                         [](const auto& info) {
                             std::string name(info.param.name);
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace kestrilo
