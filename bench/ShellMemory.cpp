// The memory of the bundle's program at rest, by state: a sandbox instance
// with hooks in a fresh data folder, started on the default virtual devices,
// left alone once its first list of mice is saved and, for the window
// states, once its page is served, then read from /proc/<pid>/smaps_rollup.
//
//   ShellMemory_AtRest/state:0  started with --background: no window;
//   ShellMemory_AtRest/state:1  the settings window open without a page: its
//     page host listens (no display, so the one-time address is printed);
//   ShellMemory_AtRest/state:2  one page open: a client follows that address
//     and holds the page's bridge, as a browser's page does.
//
// Counters, in MiB: rss, pss, shared (clean and dirty pages that other
// processes map too: mostly the shared libraries), private_clean and
// private_dirty (this process alone: the heap, stacks and written data), and
// anonymous. Each repetition is a new process; load1 is the load average.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BundleProcess.h"
#include "tests/app/shell/PageClient.h"

namespace {

using kestrilo::bench::freshFolder;
using kestrilo::bench::sandboxEnvironment;
using kestrilo::bench::SettingsSaveWatch;

// The kB figures of /proc/<pid>/smaps_rollup by name.
std::map<std::string, double> rollup(pid_t pid) {
    std::map<std::string, double> figures;
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/smaps_rollup").c_str(), "re");
    if (!f) return figures;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char name[64];
        double kb = 0;
        if (std::sscanf(line, "%63[^:]: %lf kB", name, &kb) == 2) figures[name] = kb;
    }
    std::fclose(f);
    return figures;
}

// Reads `fd` until a line starting with `prefix` has come; answers the rest of it.
std::optional<std::string> lineAfter(int fd, std::string_view prefix, std::chrono::milliseconds within) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        seen.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view line(seen.data() + at, end - at);
            if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void ShellMemory_AtRest(benchmark::State& state) {
    const std::string program = KESTRILO_APP;
    const int wanted = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto root = freshFolder();
        const auto data = root / "data";
        std::filesystem::create_directories(data);
        SettingsSaveWatch watch(data);
        auto env = sandboxEnvironment(root, data);
        std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
        if (wanted == 0) argv.push_back(const_cast<char*>("--background"));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);

        std::string failure;
        const bool listed = spawned && watch.wait();
        if (!listed) failure = "no list of mice within 20 s";
        std::optional<kestrilo::testing::PageClient> page;
        if (failure.empty() && wanted > 0) {
            auto address = lineAfter(out[0], "Kestrilo settings: ", std::chrono::seconds(20));
            if (!address) {
                failure = "the page's address was not printed";
            } else if (wanted == 2) {
                page.emplace(*address);
                if (!page->opened()) {
                    failure = "the page did not open";
                } else {
                    page->connect();
                    // The page's first message asks for the state; its answer
                    // means the page is served and drawn.
                    page->send(R"({"type":"ready"})");
                    if (!page->receive()) failure = "the page's bridge gave nothing";
                }
            }
        }
        // At rest: nothing is asked of it for a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (failure.empty()) {
            auto figures = rollup(pid);
            const auto mib = [&](const char* name) { return figures[name] / 1024.0; };
            state.counters["rss"] = mib("Rss");
            state.counters["pss"] = mib("Pss");
            state.counters["shared"] = mib("Shared_Clean") + mib("Shared_Dirty");
            state.counters["private_clean"] = mib("Private_Clean");
            state.counters["private_dirty"] = mib("Private_Dirty");
            state.counters["anonymous"] = mib("Anonymous");
            state.counters["load1"] = loadAverage();
        }
        page.reset();
        if (spawned) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::close(out[0]);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            break;
        }
    }
}
BENCHMARK(ShellMemory_AtRest)
    ->ArgName("state")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
