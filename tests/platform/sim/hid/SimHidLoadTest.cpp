/*
 * Sends hidLoad requests for unsuitable paths and checks how they are refused. The fixture
 * registers the simulated HID commands on its own dispatcher, and load() passes one request
 * through it, turns the loop and returns the answer as JSON. The test then reads the ok flag and
 * the error text of that answer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/ControlCommands.h"
#include "platform/sim/hid/SimHidCommands.h"
#include "tests/platform/sim/hid/SimHidFixture.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo::platform::sim::test {
namespace {

using Json = nlohmann::json;

class SimHidLoadTest : public SimHidFixture {
protected:
    void SetUp() override {
        SimHidFixture::SetUp();
        registered = SimHidCommands::registerAll(hid, commands);
    }
    // The callback writes into the local line by reference, so the loop has to run until idle
    // before the return; an answer that came later would write to a variable that is gone.
    Json load(const std::filesystem::path& path) {
        Json request{{"command", "hidLoad"}, {"path", path.string()}};
        Json line;
        commands.dispatch(request, [&](ControlCommands::Answer answer) { line = ControlCommands::answerLine(request, answer); });
        loop->runUntilIdle();
        return line;
    }

    kestrilo::testing::TemporaryFolder folder;
    ControlCommands commands;
    std::vector<Subscription> registered;
};

// Any readable file can be named in the command; what it holds never comes
// back in the error, and a pipe or a device does not hold the program up.
TEST_F(SimHidLoadTest, AFileThatIsNoScenarioIsRefusedWithoutItsContent) {
    const std::string secret = "hunter2-very-secret";
    struct Row {
        const char* name;
        std::string content;
    };
    for (const auto& row : {Row{"text", secret + "\nsecond line\n"},
                            Row{"jsonWithAnUnknownKey", "{\"" + secret + "\": 1}"},
                            Row{"jsonCutShort", "{\"interfaces\": [\"" + secret}}) {
        SCOPED_TRACE(row.name);
        const auto file = folder / row.name;
        std::ofstream(file) << row.content;
        const Json answer = load(file);
        EXPECT_EQ(answer["ok"], false);
        ASSERT_TRUE(answer["error"].is_string());
        // Looking for the first word alone also catches an error that quotes just a part of the
        // content.
        EXPECT_EQ(answer["error"].get<std::string>().find("hunter2"), std::string::npos) << answer.dump();
    }

    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // Opening a pipe without a writer blocks and /dev/zero never ends, so a refusal has to come
    // from the kind of file, not from reading it. The folder is the third kind.
    for (const std::filesystem::path& odd : {folder / "pipe", std::filesystem::path("/dev/zero"), folder.path()}) {
        SCOPED_TRACE(odd.string());
        const Json answer = load(odd);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer["error"].get<std::string>().find("not a regular file"), std::string::npos) << answer.dump();
    }
}

}  // namespace
}  // namespace kestrilo::platform::sim::test
