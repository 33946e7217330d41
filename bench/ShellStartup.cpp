// The cost of start-up up to the first published list of mice, on the
// default virtual devices:
//
//   ShellStartup_BundleToFirstMice  the bundle's program started as a process
//     (a sandbox instance with hooks, a fresh data folder each time) until the
//     known-mice record of that first list lands in settings.json, seen through
//     inotify; then it is ended with SIGTERM.
//   ShellStartup_LaunchToFirstMice  in-process: from the delegate's start-up
//     to its first sawMice, without the process start.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "platform/Application.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/hid/SimHid.h"

extern char** environ;

namespace {

using namespace kestrilo;

std::filesystem::path freshFolder() {
    char pattern[] = "/tmp/kestrilo-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? std::filesystem::path(made) : std::filesystem::path();
}

void ShellStartup_BundleToFirstMice(benchmark::State& state) {
    const std::string program = KESTRILO_APP;
    for (auto _ : state) {
        state.PauseTiming();
        const auto root = freshFolder();
        const auto data = root / "data";
        std::filesystem::create_directories(data);
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        std::vector<std::string> env = {"KESTRILO_DATA=" + data.string(), "KESTRILO_HOOKS=1", "HOME=" + root.string(),
                                        "XDG_RUNTIME_DIR=" + root.string()};
        for (char** e = environ; *e; ++e) {
            std::string text = *e;
            if (!text.starts_with("KESTRILO_") && !text.starts_with("HOME=") && !text.starts_with("XDG_RUNTIME_DIR="))
                env.push_back(text);
        }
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
        bool seen = false;
        while (!seen) {
            pollfd fd{watch, POLLIN, 0};
            if (::poll(&fd, 1, 20000) <= 0) break;
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                if (event->len && std::string(event->name) == "settings.json") seen = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }

        state.PauseTiming();
        posix_spawn_file_actions_destroy(&actions);
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(watch);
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

}  // namespace
