#pragma once
// What kestrilo_inheritance_probe wrote of the process that started it, read
// as a program the user started from a menu should be: the leader of a
// session of its own, descriptors 0-2 on /dev/null and no other, no signal
// blocked and none ignored.

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace kestrilo::testing {

// For its scope this thread blocks `blocked` and ignores `ignored`, as a
// parent would whose child must not take after it; both are restored at the
// end. Threads made meanwhile take the mask.
class AlteredSignals {
public:
    AlteredSignals(int blocked, int ignored) : ignored_(ignored) {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, blocked);
        pthread_sigmask(SIG_BLOCK, &block, &previousMask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(ignored_, &ignore, &previousAction_);
    }
    ~AlteredSignals() {
        ::sigaction(ignored_, &previousAction_, nullptr);
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    AlteredSignals(const AlteredSignals&) = delete;
    AlteredSignals& operator=(const AlteredSignals&) = delete;

private:
    int ignored_;
    sigset_t previousMask_;
    struct sigaction previousAction_ {};
};

// The rest of the line of `report` that begins with `name`; "missing" when none does.
inline std::string reportLine(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name)) return line.substr(name.size());
    return "missing";
}

// Each way in which the probe was not started detached; empty when it was.
inline std::vector<std::string> notDetached(const std::string& report, pid_t starter) {
    std::vector<std::string> faults;
    std::istringstream session(reportLine(report, "session "));
    long sid = 0, pid = 0;
    if (!(session >> sid >> pid)) return {"no session line in: " + report};
    if (sid != pid) faults.push_back("not the leader of a session of its own: session " + std::to_string(sid));
    if (sid == static_cast<long>(::getsid(starter))) faults.push_back("in the session of the program that started it");
    const auto fds = reportLine(report, "fds");
    if (fds != " 0=/dev/null 1=/dev/null 2=/dev/null") faults.push_back("descriptors:" + fds);
    const auto blocked = reportLine(report, "SigBlk:");
    if (blocked != "\t0000000000000000") faults.push_back("blocked:" + blocked);
    // Of the ignored signals only the C library's own two above 31 may
    // remain, which it sets aside for its threads.
    const auto ignored = reportLine(report, "SigIgn:");
    if (ignored == "missing" || (std::stoull(ignored, nullptr, 16) & 0x7fffffffull) != 0)
        faults.push_back("ignored:" + ignored);
    return faults;
}

}  // namespace kestrilo::testing
