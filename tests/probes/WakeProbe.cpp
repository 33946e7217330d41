// A run loop asleep in its poll, given one block from another thread. The
// platform tests run it under strace, which fails the process's first write,
// the block's wake, with EIO. Exit status 0 when the block ran, 3 when it had
// not run 20 s later (the loop slept on), 4 when the loop never went to
// sleep. It writes nothing else, so the wake is the first write.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/runtime/RunLoop.h"

namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process waits in the poll of its loop.
bool polling(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

}  // namespace

int main() {
    auto loop = kestrilo::platform::RunLoop::create("wake probe");
    std::promise<long> started;
    std::thread thread([&] {
        started.set_value(::syscall(SYS_gettid));
        loop->run();
    });
    const long tid = started.get_future().get();
    // Bounds that only keep a broken run from hanging.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!polling(tid)) {
        if (std::chrono::steady_clock::now() > limit) ::_exit(4);
        std::this_thread::sleep_for(1ms);
    }
    std::promise<void> ran;
    auto done = ran.get_future();
    loop->perform([&ran] { ran.set_value(); });
    if (done.wait_for(20s) != std::future_status::ready) ::_exit(3);  // the loop's thread sleeps on
    loop->stop();
    thread.join();
    return 0;
}
