#include "platform/posix/TerminationSignals.h"

#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/ChildProcess.h"

namespace kestrilo::testing {
namespace {

struct SignalCase {
    const char* mode;
    std::vector<int> signals;  // sent one after the other, once it is ready
    int exitCode;
    bool shutdown;  // the orderly shutdown ran
};

TEST(TerminationSignals, EndTheProcessWhateverItsMainThreadDoes) {
    const std::vector<SignalCase> cases = {
        {"orderly", {SIGTERM}, 0, true},
        {"orderly", {SIGINT}, 0, true},
        // The main thread hangs: the grace runs out and the process ends as the signal would end it.
        {"hang", {SIGTERM}, 128 + SIGTERM, false},
        {"hang", {SIGINT}, 128 + SIGINT, false},
        // Asked twice while the shutdown has not begun: at once.
        {"deaf", {SIGTERM, SIGTERM}, 128 + SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildProcess child(KESTRILO_SIGNAL_PROBE, {c.mode}, {});
        ASSERT_TRUE(child.readUntil("ready\n"));
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            // Two signals of a kind sent together arrive as one: the next
            // goes once the first was taken.
            if (i > 0) ASSERT_TRUE(child.readUntil("asked\n"));
            ASSERT_TRUE(child.signal(c.signals[i]));
        }
        const auto result = child.wait();
        EXPECT_EQ(result.signal, 0) << "ended by the signal itself";
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output.find("shutdown") != std::string::npos, c.shutdown);
    }
}

}  // namespace
}  // namespace kestrilo::testing
