// A program whose main thread does what a test asks while termination
// signals arrive:
//
//   kestrilo_signal_probe hang     blocks its main thread for good
//   kestrilo_signal_probe orderly  runs its main loop; a signal ends it through
//                                  the orderly shutdown, which prints "shutdown"
//   kestrilo_signal_probe deaf     never begins the shutdown (a long grace);
//                                  prints "asked" for each signal handed on
//
// A second argument sets the work before a forced end: "saves" prints
// "saved", "sticks" never returns (the end is bounded all the same), "both"
// adds the one and the other.
//
// It prints "ready" once the signals are installed.

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/posix/TerminationSignals.h"
#include "platform/runtime/RunLoop.h"

using namespace kestrilo::platform;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string work = argc > 2 ? argv[2] : "";
    const bool sticks = work == "sticks" || work == "both";
    auto signals = TerminationSignals::install(mode == "deaf" ? std::chrono::seconds(60) : std::chrono::milliseconds(300),
                                               sticks ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
    if (!signals) return 3;
    if (sticks) {
        signals->addBeforeForcedEnd([] {
            std::mutex mutex;
            std::condition_variable never;
            std::unique_lock lock(mutex);
            never.wait(lock, [] { return false; });
        });
    }
    if (work == "saves" || work == "both") {
        signals->addBeforeForcedEnd([] {
            std::fputs("saved\n", stdout);
            std::fflush(stdout);
        });
    }
    auto loop = RunLoop::create("main");
    if (mode == "orderly") {
        signals->setHandler([loop, &signals](int) {
            loop->perform([loop, &signals] {
                signals->acknowledge();
                std::fputs("shutdown\n", stdout);
                std::fflush(stdout);
                loop->stop();
            });
        });
    }
    if (mode == "deaf") {
        signals->setHandler([](int) {
            std::fputs("asked\n", stdout);
            std::fflush(stdout);
        });
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    if (mode == "orderly") {
        loop->run();
        return 0;
    }
    // A main thread that never comes back, as one stuck opening a file would.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    never.wait(lock, [] { return false; });
    return 0;
}
