// The move to Applications of the running program, between real processes:
// a copy of the bundle started outside ~/Applications shows the offer, which
// is answered through its control socket; other instances in the registry
// are quit (or killed), the old copy goes to the Trash, the reopen script
// under /bin/sh starts the installed copy once the original has quit. When
// the move fails or is declined, the original carries on where it is.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/MoveToApplications.h"
#include "core/shell/ApplicationsMove.h"
#include "core/shell/DesktopEntry.h"
#include "core/store/TimeText.h"
#include "platform/posix/ProcessList.h"
#include "platform/posix/RunningApplicationRegistry.h"
#include "tests/e2e/AppProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessEnvironment.h"

namespace kestrilo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "com.mavendel.kestrilo";
constexpr const char* kQuestion = "Move Kestrilo to Applications?";
constexpr const char* kFailure = "Couldn't move Kestrilo to Applications: ";

const fs::path& builtBundle() {
    static const fs::path bundle = fs::path(KESTRILO_APP).parent_path().parent_path().parent_path();
    return bundle;
}
fs::path programOf(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Kestrilo"; }

// A copy of the built bundle whose files are hard links of the built ones
// where the filesystem allows: the program never writes to the copy it was
// started from, and the move copies it for real. Where the temporary folder
// is another filesystem (a tmpfs /tmp, a separate /home) or refuses links,
// the files are copied.
void linkCopy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& item : fs::recursive_directory_iterator(from)) {
        const auto target = to / fs::relative(item.path(), from);
        if (item.is_symlink()) {
            fs::copy_symlink(item.path(), target);
        } else if (item.is_directory()) {
            fs::create_directories(target);
        } else {
            std::error_code linked;
            fs::create_hard_link(item.path(), target, linked);
            if (linked) fs::copy_file(item.path(), target);
        }
    }
}

// The arguments of a process, or nothing once it is gone.
std::optional<std::vector<std::string>> argumentsOf(std::int32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    return arguments;
}

class MoveToApplicationsOfTheProgram : public ::testing::Test {
protected:
    AppWorld world{false};
    fs::path downloaded = world.root() / "Downloads" / "Kestrilo.app";
    fs::path installed = world.home() / "Applications" / "Kestrilo.app";
    fs::path staged = world.home() / "Applications" / ".Kestrilo-new.app";
    fs::path trash = world.home() / ".local" / "share" / "Trash";
    fs::path loginItem = world.home() / ".config" / "autostart" / "com.mavendel.kestrilo.desktop";

    void SetUp() override { linkCopy(builtBundle(), downloaded); }

    void TearDown() override {
        // Whatever this test started and left running, the reopen script first
        // so that it starts nothing more.
        if (auto script = reopenScript()) ::kill(*script, SIGKILL);
        auto registry = this->registry();
        for (const auto& application : registry.list(kIdentifier)) {
            (void)registry.forceTerminate(application.pid);
            AppProcess::until([&] { return registry.hasTerminated(application.pid); });
        }
    }

    platform::RunningApplicationRegistry registry() const { return {world.runtimeFolder(), nullptr}; }

    // The detached /bin/sh running the reopen script of this test's move.
    std::optional<std::int32_t> reopenScript() const {
        for (auto pid : platform::ProcessList::processIds()) {
            auto arguments = argumentsOf(pid);
            if (arguments && arguments->size() == 7 && (*arguments)[0] == "/bin/sh" &&
                (*arguments)[3] == "kestrilo-move" && (*arguments)[5] == installed.string())
                return pid;
        }
        return std::nullopt;
    }

    // The user's PATH, with a folder of their own first.
    std::string userPath() const {
        const char* path = std::getenv("PATH");
        return (world.home() / ".local" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    }

    std::unique_ptr<AppProcess> startDownloadedCopy() {
        return std::make_unique<AppProcess>(world, std::vector<std::string>{"--background"}, false,
                                            std::map<std::string, std::string>{{"PATH", userPath()}},
                                            programOf(downloaded));
    }

    // A step of the test, on the clock of the log's time stamps.
    void note(const std::string& step) { steps_ += stamp() + "  " + step + "\n"; }
    // For a failure: the test's steps, the shared log (the original's lines,
    // the installed copy's) and what `process` wrote to its standard error,
    // so that a slow machine can be told from a move that went wrong.
    std::string record(const AppProcess& process) const {
        return fmt::format("\nthe test:\n{}{}  now\ndiag.log:\n{}standard error of process {}:\n{}", steps_, stamp(),
                           readFile(world.dataFolder() / "diag.log").value_or(""), process.pid(),
                           process.errorOutput());
    }

    fs::path controlSocket() const { return world.dataFolder() / "sim-control.sock"; }
    nlohmann::json simctl(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--socket", controlSocket().string()});
        auto result = runChild(KESTRILO_SIMCTL, arguments, {});
        auto answer = nlohmann::json::parse(result.output, nullptr, false);
        return answer.is_discarded() ? nlohmann::json() : answer;
    }
    // Until the alert on screen starts with `message`.
    bool awaitAlert(const std::string& message) const {
        return AppProcess::until([&] { return fs::exists(fs::symlink_status(controlSocket())); }) &&
               AppProcess::until([&] {
                   auto showing = simctl({"alerts"})["showing"];
                   return showing.is_object() && showing["message"].get<std::string>().starts_with(message);
               });
    }
    void press(const std::string& message, const std::string& button) {
        ASSERT_TRUE(awaitAlert(message)) << "no alert " << message;
        EXPECT_EQ(simctl({"alertPress", "button=" + button})["ok"], true);
        note("pressed " + button);
    }

private:
    static std::string stamp() {
        return TimeText::format(std::chrono::system_clock::now(), "HH:mm:ss.SSS", TimeText::Zone::local).value_or("?");
    }
    std::string steps_;
};

struct MoveCase {
    const char* name;
    bool politeInstance;    // another instance of the program runs (it quits when asked)
    bool stubbornInstance;  // another one that ignores SIGTERM, killed after 10 s
    bool olderCopy;         // ~/Applications/Kestrilo.app holds an older copy
    bool loginItem;         // open at login is on, pointing elsewhere
};
void PrintTo(const MoveCase& row, std::ostream* out) { *out << row.name; }

class MoveOfARunningCopy : public MoveToApplicationsOfTheProgram, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveOfARunningCopy, EndsInTheInstalledCopyStartedByTheReopenScript) {
    const auto& row = GetParam();
    if (row.olderCopy) writeFile(programOf(installed), "old program");
    if (row.loginItem)
        writeFile(loginItem, "[Desktop Entry]\n# mine\nType=Application\nName=Kestrilo\nExec=/old/Kestrilo --background\n"
                             "X-Extra=kept\n");
    std::unique_ptr<AppProcess> other;
    if (row.politeInstance) {
        other = std::make_unique<AppProcess>(world, std::vector<std::string>{"--background"}, true);
        ASSERT_TRUE(other->awaitStarted());
    }
    if (row.stubbornInstance) {
        other = std::make_unique<AppProcess>(world, std::vector<std::string>{}, false,
                                             std::map<std::string, std::string>{}, KESTRILO_STUBBORN_INSTANCE_PROBE);
        ASSERT_TRUE(AppProcess::until([&] { return registry().list(kIdentifier).size() == 1; }));
    }

    auto original = startDownloadedCopy();
    press(kQuestion, "Move to Applications");
    // The original starts the script as the last thing before it quits, so
    // on a busy machine a look at the processes that began before the start
    // may end after the quit: the script is looked for until it is seen. It
    // lives on, waiting for the original to end and then for the check.
    // The original waits for the other instance to quit on the way.
    std::optional<std::int32_t> script;
    ASSERT_TRUE(AppProcess::until(
        [&] {
            if (!script) script = reopenScript();
            return original->exitStatus().has_value() && script;
        },
        MoveToApplications::othersQuitWait))
        << (original->exitStatus() ? "no reopen script seen" : "the original did not quit") << record(*original);
    note("the original ended with the script running as process " + std::to_string(*script));
    EXPECT_EQ(original->exitStatus(), 0);
    EXPECT_TRUE(original->logged("move: quitting for " + installed.string()));
    if (other) EXPECT_EQ(other->waitForExit(), row.stubbornInstance ? 128 + SIGKILL : 0);
    if (row.stubbornInstance)
        EXPECT_TRUE(original->loggedPrefix(fmt::format("move: {} still running after {} s, killing it", other->pid(),
                                                       MoveToApplications::othersQuitWait.count())));

    // The installed copy, whole; the started copy untouched; nothing staged.
    EXPECT_EQ(fs::file_size(programOf(installed)), fs::file_size(programOf(builtBundle())));
    EXPECT_TRUE(fs::exists(downloaded / "Contents" / "Info.plist"));
    EXPECT_EQ(fs::file_size(programOf(downloaded)), fs::file_size(programOf(builtBundle())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    // The older copy in the home's Trash, with where it came from.
    if (row.olderCopy) {
        EXPECT_EQ(readFile(programOf(trash / "files" / "Kestrilo.app")), "old program");
        auto info = readFile(trash / "info" / "Kestrilo.app.trashinfo");
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->starts_with("[Trash Info]\nPath=" + installed.string() + "\nDeletionDate=")) << *info;
    } else {
        EXPECT_FALSE(fs::exists(trash / "files" / "Kestrilo.app"));
    }
    // The login item follows the installed copy; none is made where there was none.
    if (row.loginItem) {
        auto entry = DesktopEntry::parse(readFile(loginItem).value_or(""));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->program(), programOf(installed).string());
        EXPECT_EQ(entry->value("X-Extra"), "kept");
    } else {
        EXPECT_FALSE(fs::exists(loginItem));
    }

    // The script under /bin/sh started the installed copy and, finding it
    // running when it looked, ended without falling back to the original.
    const auto installedProgram = fs::weakly_canonical(programOf(installed)).string();
    auto runsInstalled = [&] {
        auto running = registry().list(kIdentifier);
        return running.size() == 1 && running[0].executablePath == installedProgram;
    };
    EXPECT_TRUE(AppProcess::until(runsInstalled)) << record(*original);
    note("the installed copy runs");
    EXPECT_TRUE(AppProcess::until([&] { return !argumentsOf(*script); }, ApplicationsMove::runningCheckDelay))
        << "the reopen script did not end" << record(*original);
    EXPECT_TRUE(runsInstalled()) << record(*original);
    // With the user's PATH, not the script's own.
    const auto running = registry().list(kIdentifier);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(environmentOf(running[0].pid, "PATH"), userPath());
}

INSTANTIATE_TEST_SUITE_P(Cases, MoveOfARunningCopy,
                         ::testing::Values(MoveCase{"anotherInstanceAndAnOlderCopy", true, false, true, true},
                                           MoveCase{"stubbornInstance", false, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StayCase {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& installed)> arrange;
    std::vector<std::pair<std::string, std::string>> presses;  // the alert's message, the button pressed
    std::optional<std::string> installedProgram;               // what ~/Applications/Kestrilo.app runs after
};
void PrintTo(const StayCase& row, std::ostream* out) { *out << row.name; }

class MoveThatStaysPut : public MoveToApplicationsOfTheProgram, public ::testing::WithParamInterface<StayCase> {};

// Declined, or failed: the original starts up where it is, and nothing of it
// is deleted.
TEST_P(MoveThatStaysPut, KeepsTheOriginalRunningWhereItIs) {
    const auto& row = GetParam();
    row.arrange(world.home(), installed);
    auto original = startDownloadedCopy();
    // The offer comes first: nothing of the start-up behind it has run.
    ASSERT_TRUE(awaitAlert(kQuestion));
    EXPECT_EQ(original->starts(), 0u);
    EXPECT_TRUE(registry().list(kIdentifier).empty()) << "no hand-over looked for another instance yet";
    for (const auto& [message, button] : row.presses) press(message, button);
    ASSERT_TRUE(original->awaitStarted());

    EXPECT_FALSE(original->exitStatus());
    EXPECT_EQ(fs::file_size(programOf(downloaded)), fs::file_size(programOf(builtBundle())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    std::error_code code;
    EXPECT_EQ(fs::is_directory(installed, code) ? readFile(programOf(installed)) : std::nullopt, row.installedProgram);
    auto answered = simctl({"alerts"})["answered"];
    ASSERT_EQ(answered.size(), row.presses.size());
    for (std::size_t i = 0; i < answered.size(); ++i) {
        EXPECT_TRUE(answered[i]["message"].get<std::string>().starts_with(row.presses[i].first)) << answered[i];
        EXPECT_EQ(answered[i]["pressed"], row.presses[i].second);
    }
    if (row.presses.size() > 1) EXPECT_TRUE(original->loggedPrefix("move: FAILED "));
    EXPECT_EQ(original->terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveThatStaysPut,
    ::testing::Values(StayCase{"notNow", [](const auto&, const auto&) {}, {{kQuestion, "Not Now"}}, std::nullopt},
                      StayCase{"applicationsIsAFile",
                               [](const auto& home, const auto&) { writeFile(home / "Applications", "a file"); },
                               {{kQuestion, "Move to Applications"}, {kFailure, "OK"}},
                               std::nullopt},
                      StayCase{"trashIsAFile",
                               [](const auto& home, const auto& installed) {
                                   writeFile(programOf(installed), "old program");
                                   writeFile(home / ".local" / "share" / "Trash", "a file");
                               },
                               {{kQuestion, "Move to Applications"}, {kFailure, "OK"}},
                               "old program"}),
    [](const auto& info) { return std::string(info.param.name); });

// On the simulated desktop the offer is seen through the control socket
// alone: standard error says, once, that it waits and how to answer it; the
// failure's alert after it gets a line of its own.
TEST_F(MoveToApplicationsOfTheProgram, AnAlertOnlyTheControlSocketShowsIsSaidOnceOnStandardError) {
    writeFile(world.home() / "Applications", "a file");
    auto original = startDownloadedCopy();
    const std::string offer = fmt::format(
        "kestrilo: an alert waits, shown only through the control socket: \"{}\" (", kQuestion);
    const std::string answer = fmt::format(
        "; answer it with kestrilo-simctl --socket {} alertPress \"button=Move to Applications\" or "
        "\"button=Not Now\"\n",
        controlSocket().string());
    const auto count = [&](const std::string& text) {
        const std::string errors = original->errorOutput();
        std::size_t found = 0;
        for (auto at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) ++found;
        return found;
    };
    ASSERT_TRUE(awaitAlert(kQuestion));
    ASSERT_TRUE(AppProcess::until([&] { return count(answer) > 0; })) << original->errorOutput();
    EXPECT_EQ(count(offer), 1u) << original->errorOutput();
    EXPECT_EQ(count(answer), 1u);
    press(kQuestion, "Move to Applications");
    ASSERT_TRUE(awaitAlert(kFailure));
    const std::string failure = "kestrilo: an alert waits, shown only through the control socket: \"" +
                                std::string(kFailure);
    ASSERT_TRUE(AppProcess::until([&] { return count(failure) > 0; })) << original->errorOutput();
    EXPECT_THAT(original->errorOutput(), ::testing::HasSubstr("alertPress \"button=OK\"\n"));
    press(kFailure, "OK");
    ASSERT_TRUE(original->awaitStarted());
    EXPECT_EQ(count(offer), 1u);
    EXPECT_EQ(count(failure), 1u);
    EXPECT_EQ(original->terminate(), 0);
}

// The line to paste names the socket as one word for the shell: a data
// folder under a name that holds "$(...)" and backquotes runs nothing when the
// line is pasted, and the line answers the alert.
TEST_F(MoveToApplicationsOfTheProgram, TheLineThatAnswersAnAlertRunsNothingOfTheSocketsPath) {
    const fs::path share = world.root() / "it's $(touch pasted) `touch too`";
    fs::create_directories(share);
    const fs::path socket = share / "Kestrilo" / "sim-control.sock";
    AppProcess original(world, {"--background"}, false, {{"XDG_DATA_HOME", share.string()}}, programOf(downloaded));
    const std::string said = "; answer it with ";
    std::string line;
    ASSERT_TRUE(AppProcess::until([&] {
        const std::string errors = original.errorOutput();
        const auto at = errors.find(said);
        const auto end = at == std::string::npos ? at : errors.find('\n', at);
        if (end == std::string::npos) return false;
        line = errors.substr(at + said.size(), end - at - said.size());
        return true;
    })) << original.errorOutput();
    // The command with its "Not Now" answer, pasted into a shell in the test's folder.
    const auto press = line.find(" alertPress ");
    ASSERT_NE(press, std::string::npos) << line;
    const std::string command = line.substr(0, press) + " alertPress \"button=Not Now\"";
    const auto pasted = runChild(
        "/bin/sh", {"-c", "cd " + world.root().string() + " && " + command},
        {{"PATH", fs::path(KESTRILO_SIMCTL).parent_path().string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(pasted.exitCode, 0) << command << "\n" << pasted.output;
    EXPECT_NE(pasted.output.find(R"("ok":true)"), std::string::npos) << pasted.output;
    EXPECT_FALSE(fs::exists(world.root() / "pasted"));
    EXPECT_FALSE(fs::exists(world.root() / "too"));
    EXPECT_TRUE(AppProcess::until([&] { return fs::exists(fs::symlink_status(socket)); }));
    EXPECT_TRUE(AppProcess::until([&] {
        const auto log = readFile(share / "Kestrilo" / "diag.log").value_or("");
        return log.find("start: sandbox=false") != std::string::npos;
    })) << original.errorOutput();
    EXPECT_FALSE(original.exitStatus());
    EXPECT_EQ(original.terminate(), 0);
}

}  // namespace
}  // namespace kestrilo::testing
