// The cost of start-up up to the first published list of mice, on the
// default virtual devices:
//
//   ShellStartup_BundleToFirstMice  the bundle's program started as a process
//     (a sandbox instance with hooks, a fresh data folder each time) until the
//     known-mice record of that first list lands in settings.json, seen through
//     inotify; then it is ended with SIGTERM.
//   ShellStartup_LaunchToFirstMice  in-process: from the delegate's start-up
//     to its first sawMice, without the process start.
//   ShellStartup_BundleBesideFloor  in each repetition, first the floor: a
//     program that does nothing, linked with the same shared libraries,
//     started and waited for (floor_ms, and its CPU floor_cpu_ms); then the
//     bundle's program as in the first benchmark (program_ms, and the CPU of
//     its threads up to that moment, program_cpu_ms); ratio = program_ms /
//     floor_ms, cpu_ratio the same for the CPU. seen:0 is the first start of
//     this build (a fresh data folder: the build stamp is written and the
//     product photos are copied before the settings are read); seen:1 a
//     later one (the folder holds what a first start left, but no settings
//     file, so that the first list is still written). Repeated, the rows show every
//     repetition and then the median; load1 is the load average at its end.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "bench/BundleProcess.h"
#include "core/shell/ProductPhotos.h"
#include "core/store/SettingsStore.h"
#include "platform/Application.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHid.h"

extern char** environ;

namespace {

using namespace kestrilo;
using kestrilo::bench::freshFolder;
using kestrilo::bench::sandboxEnvironment;
using kestrilo::bench::SettingsSaveWatch;


double loadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// CPU milliseconds of every thread of `pid` still alive, from their schedstat.
double processCpuMillis(pid_t pid) {
    namespace fs = std::filesystem;
    double nanos = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        if (FILE* f = std::fopen((task.path() / "schedstat").c_str(), "re")) {
            long long ran = 0;
            if (std::fscanf(f, "%lld", &ran) == 1) nanos += static_cast<double>(ran);
            std::fclose(f);
        }
    }
    return nanos / 1e6;
}

struct Started {
    double millis = 0;     // from the spawn to the moment measured
    double cpuMillis = 0;  // CPU of the process up to then
};

// The floor: the do-nothing program, started and waited for.
std::optional<Started> floorStart() {
    const std::string program = KESTRILO_STARTUP_FLOOR;
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now();
    const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return Started{std::chrono::duration<double, std::milli>(end - start).count(),
                   cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

// The bundle's program, a sandbox instance with hooks in a fresh data
// folder, until the known-mice record of its first list lands in
// settings.json; then it is ended with SIGTERM. `seen` gives the folder what
// an earlier start of the same build leaves (its build stamp and the product
// photos), so that only a later start's work is measured.
std::optional<Started> bundleToFirstMice(bool seen) {
    const std::string program = KESTRILO_APP;
    const auto root = freshFolder();
    const auto data = root / "data";
    std::filesystem::create_directories(data);
    if (seen) {
        if (auto build = SettingsStore::buildId(program))
            SettingsStore::backupOnUpgrade(*build, data, std::chrono::system_clock::now());
        ProductPhotos::migrate(std::filesystem::path(program).parent_path().parent_path() / "Resources" / "wwwroot",
                               data);
    }
    SettingsSaveWatch watch(data);
    auto env = sandboxEnvironment(root, data);
    std::vector<char*> envp, argv{const_cast<char*>(program.c_str()), const_cast<char*>("--background"), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    const bool listed = spawned && watch.wait();
    const auto end = std::chrono::steady_clock::now();
    Started started{std::chrono::duration<double, std::milli>(end - start).count(), spawned ? processCpuMillis(pid) : 0};

    posix_spawn_file_actions_destroy(&actions);
    if (spawned) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (!listed) return std::nullopt;
    return started;
}

void ShellStartup_BundleToFirstMice(benchmark::State& state) {
    const std::string program = KESTRILO_APP;
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = freshFolder();
        const auto data = root / "data";
        std::filesystem::create_directories(data);
        SettingsSaveWatch watch(data);
        auto env = sandboxEnvironment(root, data);
        std::vector<char*> envp, argv{const_cast<char*>(program.c_str()), const_cast<char*>("--background"), nullptr};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        state.ResumeTiming();

        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            state.SkipWithError("cannot start the bundle's program");
            break;
        }
        const bool seen = watch.wait();

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (!seen) state.SkipWithError("no list of mice within 20 s");
        state.ResumeTiming();
    }
}
BENCHMARK(ShellStartup_BundleToFirstMice)->Unit(benchmark::kMillisecond)->Iterations(20);

void ShellStartup_LaunchToFirstMice(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = freshFolder();
        ::setenv("KESTRILO_DATA", (root / "data").c_str(), 1);
        auto loop = platform::RunLoop::create("main");
        auto previous = platform::RunLoop::setMain(loop);
        platform::SimDesktop::Options options;
        options.trusted = true;
        auto desktop = std::make_unique<platform::SimDesktop>(options);
        auto hid = platform::sim::SimHid::create();
        hid->setListenEventAccess(platform::ListenEventAccess::granted);
        (void)hid->loadScenarioFile(std::string(KESTRILO_SOURCE_DIR) + "/resources/sim/devices.json");
        auto application = std::make_unique<platform::Application>(loop, desktop->menus());
        auto delegate = AppDelegate::create(
            AppDelegate::Environment{.desktop = *desktop,
                                     .application = *application,
                                     .hid = hid,
                                     .clock = platform::systemClock(),
                                     .mainLoop = loop,
                                     .bundle = std::nullopt,
                                     .runningApplications = nullptr,
                                     .notifications = nullptr,
                                     .processQuery = [](std::string_view) { return false; }},
            AppDelegate::Statics::make(std::nullopt, std::nullopt, {"Kestrilo", "--background"}, std::nullopt));
        bool listed = false;
        delegate->onStep = [&](std::string_view step) {
            if (step == "knownMiceSaved") {
                listed = true;
                loop->stop();
            }
        };
        state.ResumeTiming();

        loop->perform([&] { delegate->applicationDidFinishLaunching(); });
        loop->run();

        state.PauseTiming();
        delegate->applicationWillTerminate();
        delegate.reset();
        application.reset();
        desktop.reset();
        platform::RunLoop::setMain(previous);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        if (!listed) state.SkipWithError("no list of mice");
        state.ResumeTiming();
    }
}
BENCHMARK(ShellStartup_LaunchToFirstMice)->Unit(benchmark::kMillisecond)->Iterations(20);

void ShellStartup_BundleBesideFloor(benchmark::State& state) {
    for (auto _ : state) {
        const auto floor = floorStart();
        const auto bundle = bundleToFirstMice(state.range(0) != 0);
        if (!floor || !bundle) {
            state.SkipWithError(!floor ? "the do-nothing program did not run" : "no list of mice within 20 s");
            break;
        }
        state.SetIterationTime((floor->millis + bundle->millis) / 1e3);
        state.counters["floor_ms"] = floor->millis;
        state.counters["program_ms"] = bundle->millis;
        state.counters["ratio"] = bundle->millis / floor->millis;
        state.counters["floor_cpu_ms"] = floor->cpuMillis;
        state.counters["program_cpu_ms"] = bundle->cpuMillis;
        if (floor->cpuMillis > 0) state.counters["cpu_ratio"] = bundle->cpuMillis / floor->cpuMillis;
        state.counters["load1"] = loadAverage();
    }
}
BENCHMARK(ShellStartup_BundleBesideFloor)
    ->ArgName("seen")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15);

}  // namespace
