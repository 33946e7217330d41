// The diagnostic log with diagnostics on (as every core_tests process has it):
// line format, folder creation, appending, nesting and concurrent writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store/Diag.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using ::testing::ElementsAre;
using testing::diagMessages;
using testing::readFile;

// Checks the text that Diag::log leaves in diag.log by logging through the real call and reading
// the file back from disk. The fixture points KESTRILO_DATA at a folder two levels below a
// temporary one and does not create it, so the first logged line has to. The fields build on each
// other in declaration order: the path needs the temporary folder, and the variable needs the
// path. Later tests change the variable or the time zone for an inner scope, or let composers
// nest, throw or run on two threads.
class DiagTest : public ::testing::Test {
protected:
    testing::TemporaryFolder root;
    std::filesystem::path data = root / "nested" / "data";
    testing::ScopedEnvironment dataFolder{"KESTRILO_DATA", data.string()};

    // Diag::log takes a callable that composes the text, so a ready string is wrapped in one here.
    void log(std::string message) {
        Diag::log([&] { return message; });
    }
};

TEST_F(DiagTest, TheSwitchIsOnInCoreTests) { EXPECT_TRUE(Diag::enabled()); }

TEST_F(DiagTest, FirstLineCreatesTheFolderAndTheFile) {
    // Without this check the test could pass on a folder that was already there.
    ASSERT_FALSE(std::filesystem::exists(root / "nested"));
    log("settings: SAVE FAILED write x: No space left on device");
    auto content = readFile(data / "diag.log");
    ASSERT_TRUE(content);
    // regex_match must cover the whole file, so a second line or a missing line feed fails. A line
    // such as "09:41:07.250  settings: ..." fits, with two blanks after the milliseconds.
    static const std::regex line(
        R"(^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}  settings: SAVE FAILED write x: No space left on device\n$)");
    EXPECT_TRUE(std::regex_match(*content, line)) << *content;
}

TEST_F(DiagTest, LinesAreAppendedInOrderAndTheFileComesBackWhenRemoved) {
    log("start: one");
    log("start: two");
    EXPECT_THAT(diagMessages(data), ElementsAre("start: one", "start: two"));
    // The folder goes as well as the file, so the third line must recreate both. A logger still
    // writing to a file it had opened earlier would fail here.
    std::filesystem::remove_all(data);
    log("start: three");
    EXPECT_THAT(diagMessages(data), ElementsAre("start: three"));
}

TEST_F(DiagTest, AMessageWithLineFeedsIsWrittenUnchanged) {
    log("bridge: first\nsecond\n");
    auto content = readFile(data / "diag.log");
    ASSERT_TRUE(content);
    // The message's own final line feed stays and the log adds one more, hence two at the end.
    EXPECT_THAT(*content, ::testing::EndsWith("  bridge: first\nsecond\n\n"));
}

TEST_F(DiagTest, MessagesOfEveryKindOfCallable) {
    const std::string name = "MX Master 3S";
    // The three composers return a character pointer, a string_view and a string; the last is also
    // a named const lambda, not a temporary.
    Diag::log([] { return "mouse: literal"; });
    Diag::log([&] { return std::string_view(name); });
    const auto stored = [&] { return "mouse: " + name; };
    Diag::log(stored);
    EXPECT_THAT(diagMessages(data), ElementsAre("mouse: literal", "MX Master 3S", "mouse: MX Master 3S"));
}

TEST_F(DiagTest, AMessageThatLogsLosesItsNestedLineAndDoesNotDeadlock) {
    Diag::log([&] {
        // This runs while the outer message is still being composed. The line after it shows that
        // logging works again once the outer call has returned.
        log("gesture: nested");
        return std::string("gesture: outer");
    });
    log("gesture: after");
    EXPECT_THAT(diagMessages(data), ElementsAre("gesture: outer", "gesture: after"));
}

TEST_F(DiagTest, AMessageThatThrowsLosesItsLineOnly) {
    // The return type is spelled out because a body that only throws would deduce void.
    Diag::log([]() -> std::string { throw std::runtime_error("composing failed"); });
    log("stats: next");
    EXPECT_THAT(diagMessages(data), ElementsAre("stats: next"));
}

TEST_F(DiagTest, AFolderThatCannotBeCreatedLosesTheLineSilently) {
    // A regular file in the place of a parent folder makes creation fail even for root, which
    // removed permissions would not.
    testing::writeFile(root / "file", "a regular file");
    {
        testing::ScopedEnvironment underAFile{"KESTRILO_DATA", (root / "file" / "data").string()};
        log("settings: lost");
    }
    log("settings: kept");
    EXPECT_THAT(diagMessages(data), ElementsAre("settings: kept"));
}

TEST_F(DiagTest, TheTimeStampIsLocalTime) {
    {
        testing::ScopedEnvironment utc{"TZ", "UTC0"};
        log("start: utc");
    }
    {
        // POSIX counts offsets westward, so -5:30 is a zone five and a half hours ahead of UTC.
        testing::ScopedEnvironment india{"TZ", "<+0530>-5:30"};
        log("start: india");
    }
    auto content = readFile(data / "diag.log");
    ASSERT_TRUE(content);
    auto minuteOfDay = [](const std::string& line) {
        return std::stoi(line.substr(0, 2)) * 60 + std::stoi(line.substr(3, 2));
    };
    std::size_t second = content->find('\n') + 1;
    // Adding a day before the remainder handles midnight: 20:00 is 1200 and 01:30 is 90, so 90 -
    // 1200 + 1440 gives 330.
    int difference = (minuteOfDay(content->substr(second)) - minuteOfDay(*content) + 1440) % 1440;
    // Both stamps are taken within moments; a minute may turn between them.
    EXPECT_THAT(difference, ::testing::AnyOf(330, 331));
}

TEST_F(DiagTest, TwoThreadsLoggingAtOnceWriteWholeLines) {
    constexpr int kLinesEach = 400;
    auto writer = [&](char tag) {
        for (int i = 0; i < kLinesEach; ++i)
            Diag::log([&] { return fmt::format("input: {} {} {}", tag, i, std::string(64, tag)); });
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    auto messages = diagMessages(data);
    ASSERT_EQ(messages.size(), 2u * kLinesEach);
    std::map<char, int> next{{'a', 0}, {'b', 0}};
    for (const std::string& m : messages) {
        ASSERT_GE(m.size(), 8u) << m;
        // "input: " takes seven characters, so the tag is at index 7; the size check above keeps
        // this access in range.
        char tag = m[7];
        ASSERT_TRUE(tag == 'a' || tag == 'b') << m;
        // Each thread's lines are whole and in the order it wrote them.
        EXPECT_EQ(m, fmt::format("input: {} {} {}", tag, next[tag], std::string(64, tag)));
        ++next[tag];
    }
}

}  // namespace
}  // namespace kestrilo
