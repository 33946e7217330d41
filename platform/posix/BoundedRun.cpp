/*
 * Starts a program with fork and execve, waits for it under a time limit and returns how it ended.
 * A close-on-exec pipe tells the parent whether the exec worked: it closes empty on success and
 * carries the child's errno otherwise. The parent then waits on a pidfd for the end or the time
 * limit, kills the group if the time ran out, and reaps the child in either case, so that no
 * zombie stays behind.
 */
#include "platform/posix/BoundedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/ChildDescriptors.h"

extern char** environ;

namespace kestrilo::platform {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// exit(3) gives 3, an end by SIGKILL (9) gives 137.
int exitStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

}  // namespace

std::expected<BoundedRun, Error> BoundedRun::run(const std::vector<std::string>& arguments, const Limits& limits) {
    if (arguments.empty()) return fail("nothing to run");
    // Built before the fork, since the child may not allocate memory.
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Reports a failed exec to the parent: the child writes its errno here.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Error::fromErrno("pipe"));
    sigset_t all, previous;
    sigfillset(&all);
    // No handler of this process may run in the child between fork and exec.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setsid();
        // Soft and hard limit are the same, so the tool cannot raise its own without privilege.
        const rlimit size{static_cast<rlim_t>(limits.fileSize), static_cast<rlim_t>(limits.fileSize)};
        ::setrlimit(RLIMIT_FSIZE, &size);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        // An ignored signal would stay ignored across the exec. The calls for SIGKILL and SIGSTOP
        // fail, which changes nothing.
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Everything above 2 goes at the exec; the report pipe lives until then.
        closeAboveStandardOnExec();
        ::execve(argv[0], argv.data(), environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Kept before the calls below can change errno.
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(Error::fromErrno("fork", forkError));
    }
    int execError = 0;
    ssize_t got;
    // Gets 0 bytes once the exec has closed the child's end, or the whole errno when it failed.
    // The parent must have closed its own write end first, or this read would not end.
    do {
        got = ::read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    BoundedRun result;
    const int pidfd = pidfdOpen(pid);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        // Not started: reap the child that could not exec.
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
        if (pidfd >= 0) ::close(pidfd);
        return std::unexpected(Error::fromErrno("start " + arguments[0], execError));
    }
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        int polled;
        do {
            polled = ::poll(&ready, 1, static_cast<int>(limits.time.count()));
        } while (polled < 0 && errno == EINTR);
        // The child leads its own group since setsid, so the negative number also reaches what it
        // started and left in that group. It is not reaped yet, so its number cannot belong to
        // another process.
        if (polled == 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
        }
        ::close(pidfd);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    result.status = exitStatus(wstatus);
    return result;
}

}  // namespace kestrilo::platform
