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
    const char* work = "";  // what runs before a forced end
    bool saved = false;     // and whether it ran
};

TEST(TerminationSignals, EndTheProcessWhateverItsMainThreadDoes) {
    const std::vector<SignalCase> cases = {
        {"orderly", {SIGTERM}, 0, true},
        {"orderly", {SIGINT}, 0, true},
        // The main thread hangs: the grace runs out and the process ends as the signal would end it.
        {"hang", {SIGTERM}, 128 + SIGTERM, false},
        {"hang", {SIGINT}, 128 + SIGINT, false},
        // A hang-up is a request to quit like the others.
        {"orderly", {SIGHUP}, 0, true},
        {"hang", {SIGHUP}, 128 + SIGHUP, false, "saves", true},
        // Asked twice while the shutdown has not begun: at once.
        {"deaf", {SIGTERM, SIGTERM}, 128 + SIGTERM, false},
        {"deaf", {SIGINT, SIGINT}, 128 + SIGINT, false},
        // A service manager's hang-up after its terminate request, a closing
        // terminal's two hang-ups, a hang-up and then the session's terminate
        // request: each only asks again, and the program still waits for its
        // shutdown until the user insists.
        {"deaf", {SIGTERM, SIGHUP, SIGTERM}, 128 + SIGTERM, false},
        {"deaf", {SIGHUP, SIGHUP, SIGTERM, SIGTERM}, 128 + SIGHUP, false},
        {"deaf", {SIGINT, SIGTERM, SIGINT}, 128 + SIGINT, false},
        // What must not be lost runs before the forced end, and only there;
        // work that sticks as the main thread did still lets the process end.
        {"hang", {SIGTERM}, 128 + SIGTERM, false, "saves", true},
        {"hang", {SIGTERM}, 128 + SIGTERM, false, "sticks", false},
        // One work that sticks holds up none of the others.
        {"hang", {SIGTERM}, 128 + SIGTERM, false, "both", true},
        {"orderly", {SIGTERM}, 0, true, "saves", false},
        // The user insisting ends at once, but not without what the work keeps.
        {"deaf", {SIGTERM, SIGTERM}, 128 + SIGTERM, false, "saves", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.work);
        ChildProcess child(KESTRILO_SIGNAL_PROBE, {c.mode, c.work}, {});
        ASSERT_TRUE(child.readUntil("ready\n"));
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            // Two signals of a kind sent together arrive as one: the next
            // goes once the first was taken.
            if (i > 0) ASSERT_TRUE(child.readUntil("asked\n", i));
            ASSERT_TRUE(child.signal(c.signals[i]));
        }
        const auto result = child.wait();
        EXPECT_EQ(result.signal, 0) << "ended by the signal itself";
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output.find("shutdown") != std::string::npos, c.shutdown);
        EXPECT_EQ(result.output.find("saved") != std::string::npos, c.saved);
    }
}

}  // namespace
}  // namespace kestrilo::testing
