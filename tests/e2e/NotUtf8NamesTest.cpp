// Names that are not UTF-8, as an old disk or archive gives them ("Caf\xe9"
// in Latin-1): the program started from a folder of such a name keeps
// running, as a sandbox instance and as a normal one, and kestrilo-simctl
// given such an argument answers; wherever JSON needs text, each invalid byte
// is carried as U+FFFD.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/RunningApplicationRegistry.h"
#include "tests/e2e/AppProcess.h"
#include "tests/e2e/Simctl.h"
#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLatin1Cafe = "Caf\xe9";
constexpr const char* kReplaced = "Caf\xEF\xBF\xBD";

std::string replacingLatin1(std::string text) {
    for (std::size_t at; (at = text.find(kLatin1Cafe)) != std::string::npos;) text.replace(at, 4, kReplaced);
    return text;
}

const fs::path& builtBundle() {
    static const fs::path bundle = fs::path(KESTRILO_APP).parent_path().parent_path().parent_path();
    return bundle;
}

// A copy of the built bundle in a folder of that name: a real copy, since
// /proc/self/exe names where the program's file is, and the temporary
// folder may lie on another file system than the build.
fs::path bundleInLatin1Folder(const AppWorld& world) {
    const fs::path bundle = world.root() / kLatin1Cafe / "Kestrilo.app";
    fs::create_directories(bundle.parent_path());
    fs::copy(builtBundle(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return bundle / "Contents" / "MacOS" / "Kestrilo";
}

nlohmann::json answerOf(const ChildResult& result) {
    auto answer = nlohmann::json::parse(result.output, nullptr, false);
    return answer.is_discarded() ? nlohmann::json() : answer;
}

TEST(NotUtf8Names, ABundleInALatin1FolderRunsAsASandboxAndAsANormalInstance) {
    AppWorld world(false);
    const fs::path program = bundleInLatin1Folder(world);
    platform::RunningApplicationRegistry registry(world.runtimeFolder(), nullptr);

    {
        AppProcess sandbox(world, {"--background"}, true, {}, program);
        ASSERT_TRUE(sandbox.awaitStarted()) << sandbox.errorOutput();
        // Its entry for the hand-over names it with the byte replaced.
        const auto running = registry.list("com.mavendel.kestrilo");
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].pid, sandbox.pid());
        EXPECT_EQ(running[0].executablePath, replacingLatin1(fs::canonical(program).string()));
        EXPECT_EQ(answerOf(simctl(sandbox, {"ping"}))["pong"], true);
        EXPECT_EQ(sandbox.terminate(), 0) << sandbox.errorOutput();
    }

    // A normal instance from there is offered the move first; declined, it
    // starts (the hand-over registers it) and runs on.
    AppProcess normal(world, {"--background"}, false, {}, program);
    ASSERT_TRUE(AppProcess::until([&] {
        return answerOf(simctl(normal, {"alerts"}))["showing"]["message"] == "Move Kestrilo to Applications?";
    })) << normal.errorOutput();
    EXPECT_EQ(answerOf(simctl(normal, {"alertPress", "button=Not Now"}))["ok"], true);
    ASSERT_TRUE(normal.awaitStarted()) << normal.errorOutput();
    EXPECT_EQ(answerOf(simctl(normal, {"ping"}))["pong"], true);
    EXPECT_FALSE(normal.exitStatus()) << normal.errorOutput();
    EXPECT_EQ(normal.terminate(), 0) << normal.errorOutput();
}

TEST(NotUtf8Names, SimctlAnswersArgumentsThatAreNotUtf8WithAnAnswerNeverASignal) {
    AppWorld world;
    AppProcess app(world, {"--background"}, true);
    ASSERT_TRUE(app.awaitStarted()) << app.errorOutput();

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool ok;
    };
    const std::vector<Case> cases{
        {"a value", {"launch", "pid=4242", std::string("name=") + kLatin1Cafe, "activate=true"}, true},
        {"a key", {"ping", std::string(kLatin1Cafe) + "=1"}, true},
        {"the command", {kLatin1Cafe}, false},
        {"a request of its own", {"--json", std::string(R"({"command":"ping","name":")") + kLatin1Cafe + "\"}"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = simctl(app, c.arguments);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitCode, c.ok ? 0 : 1) << result.output;
        EXPECT_EQ(answerOf(result)["ok"], c.ok) << result.output;
    }
    // The name went as text, its byte replaced.
    EXPECT_EQ(answerOf(simctl(app, {"frontmost"}))["application"]["name"], kReplaced);
    // Without a program to answer, the same request still ends in words.
    const std::string nowhere = (world.root() / "none.sock").string();
    const auto unanswered =
        runChild(KESTRILO_SIMCTL, {"--socket", nowhere, "ping", "name=" + std::string(kLatin1Cafe)}, {});
    EXPECT_EQ(unanswered.signal, 0);
    EXPECT_EQ(unanswered.exitCode, 1);
    EXPECT_EQ(app.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
