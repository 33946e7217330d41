// The move to Applications with real files in a temporary home: the offer
// answered on the simulated desktop, the staging copy, the quarantine walk,
// other instances as real processes, the Trash and the login item.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/shell/LoginItem.h"
#include "app/shell/MoveToApplications.h"
#include "core/shell/ApplicationsMove.h"
#include "core/shell/DesktopEntry.h"
#include "platform/sim/SimAlerts.h"
#include "tests/support/DiagLog.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SpawnedProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::readFile;
using testing::writeFile;

// Child processes of this test standing for the other instances: asked to
// quit with SIGTERM, forced with SIGKILL, ended once they have exited (looked
// at without reaping them, which their owner does).
class OnlyThese : public RunningInstances {
public:
    explicit OnlyThese(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
    // Asked afresh on each call: an ended process drops out of the answer, though its pid stays in
    // pids_.
    std::vector<std::int32_t> others() override {
        std::vector<std::int32_t> running;
        for (auto pid : pids_)
            if (!hasTerminated(pid)) running.push_back(pid);
        return running;
    }
    // Only sends the signal and returns at once. Whether the process obeyed shows in
    // hasTerminated().
    void terminate(std::int32_t pid) override { ::kill(pid, SIGTERM); }
    bool hasTerminated(std::int32_t pid) override {
        // Zeroed first because waitid() with WNOHANG also returns 0 for a child that still runs.
        // Only si_pid tells the two apart: it stays 0 then and is the child's pid once it has
        // exited.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }
    void forceTerminate(std::int32_t pid) override { ::kill(pid, SIGKILL); }

private:
    std::vector<pid_t> pids_;
};

// Gives each test a downloaded copy, a home and a Trash below one temporary folder, and stands in
// for what offer() would do to the real desktop: alerts are answered by the test, bringing the
// program forward is counted, and spawned commands are noted instead of run.
class MoveToApplicationsTest : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it. It is also destroyed
    // after them.
    testing::TemporaryFolder root;
    testing::ScopedEnvironment config{"XDG_CONFIG_HOME", (root / "config").string()};
    // Set for the process, so that logged() finds the messages under root. setup() does not copy
    // it into Setup::environment, where this variable stops the offer.
    testing::ScopedEnvironment log{"KESTRILO_DATA", (root / "data").string()};
    fs::path downloaded = root / "Downloads" / "Kestrilo.app";
    fs::path installed = root / "home" / "Applications" / "Kestrilo.app";
    fs::path trash = root / "home" / ".local" / "share" / "Trash";
    platform::SimAlerts alerts;
    OnlyThese none{{}};
    std::vector<std::vector<std::string>> spawned;
    int activations = 0;
    // Starts at a value no test reaches, so that a 0 found later proves activate ran and was not
    // simply never called.
    std::size_t answeredWhenActivated = 99;

    void SetUp() override {
        // The refusal is remembered for the whole process. Left in place, a "Not Now" from one
        // test would silence the offer in the next.
        MoveToApplications::declined().clear();
        writeFile(downloaded / "Contents" / "MacOS" / "Kestrilo", "new program");
        writeFile(downloaded / "Contents" / "Resources" / "wwwroot" / "index.html", "<html>");
        // A relative link, which shows whether the copy keeps links as links instead of copying
        // the file behind them.
        fs::create_symlink("wwwroot/index.html", downloaded / "Contents" / "Resources" / "start.html");
        // Marked on the bundle's folder and on a file deep inside it, so clearing the attribute at
        // the top alone would not pass. The length 6 leaves out the string's closing null.
        for (const auto& file : {downloaded, downloaded / "Contents" / "MacOS" / "Kestrilo"})
            ASSERT_EQ(::setxattr(file.c_str(), MoveToApplications::quarantineAttribute, "0081;x", 6, 0), 0)
                << "the test folder's file system takes no user attributes";
    }

    // The result points into the fixture and at others, so both must outlive it. Tests change
    // single fields of it to arrange their case.
    MoveToApplications::Setup setup(RunningInstances& others) {
        MoveToApplications::Setup s;
        s.bundlePath = downloaded;
        s.movable = true;
        s.installedPath = installed;
        s.trash = trash;
        s.alerts = &alerts;
        s.activate = [this] {
            ++activations;
            // Counts the questions already answered plus one still on screen; 0 means the program
            // came forward before the first question.
            answeredWhenActivated = alerts.answered().size() + (alerts.showing() ? 1 : 0);
        };
        s.others = &others;
        s.spawn = [this](const std::vector<std::string>& arguments) -> std::expected<pid_t, platform::Error> {
            spawned.push_back(arguments);
            // Reports success with a made-up pid; no process is started.
            return 99999;
        };
        s.pid = ::getpid();
        // Short enough for a test that has to wait it out. The log gives it as 0.3 s.
        s.quitWait = std::chrono::milliseconds(300);
        return s;
    }
    std::vector<std::string> logged() const { return testing::diagMessages(root / "data"); }
    static bool quarantined(const fs::path& path) {
        char value[64];
        // Looks at the path itself, not through a link. A missing file gives -1 just as a missing
        // attribute does, so the tests also read the files they expect to be unmarked.
        return ::lgetxattr(path.c_str(), MoveToApplications::quarantineAttribute, value, sizeof value) >= 0;
    }
    std::vector<std::string> titlesPressed() const {
        std::vector<std::string> titles;
        for (const auto& [alert, button] : alerts.answered()) titles.push_back(alert.message + " -> " + button);
        return titles;
    }
};

TEST_F(MoveToApplicationsTest, NoOfferWhereThereIsNothingToMove) {
    // The installed copy is already where it belongs, and the second path is no .app bundle.
    // movable stays true, so the path alone decides.
    for (const auto& path : {installed, root / "build" / "kestrilo"}) {
        auto s = setup(none);
        s.bundlePath = path;
        EXPECT_FALSE(MoveToApplications::offer(s));
    }
    auto sandbox = setup(none);
    sandbox.environment["KESTRILO_DATA"] = "/tmp/sandbox";
    EXPECT_FALSE(MoveToApplications::offer(sandbox));
    EXPECT_THAT(alerts.answered(), IsEmpty());
    EXPECT_EQ(activations, 0);
}

TEST_F(MoveToApplicationsTest, NotNowCarriesOnAndIsNotAskedAgainInThisRun) {
    // Answers are lined up before offer() asks. One answer serves both calls below, because the
    // second asks nothing.
    alerts.press("escape");
    EXPECT_FALSE(MoveToApplications::offer(setup(none)));
    EXPECT_FALSE(MoveToApplications::offer(setup(none)));
    EXPECT_THAT(titlesPressed(), ElementsAre("Move Kestrilo to Applications? -> Not Now"));
    // Brought forward once, before the question was on screen.
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(answeredWhenActivated, 0u);
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_TRUE(spawned.empty());
}

TEST_F(MoveToApplicationsTest, AMoveReplacesTheOldCopyQuitsTheOthersAndStartsTheReopenScript) {
    writeFile(installed / "Contents" / "MacOS" / "Kestrilo", "old program");
    // The entry starts another copy, so it must be rewritten to name the installed one.
    writeFile(LoginItem::file(), "[Desktop Entry]\nType=Application\nExec=/old/Kestrilo --background\n");
    // Two other instances, one of which does not answer SIGTERM.
    testing::SpawnedProgram polite("/bin/sleep", root / "Other.app" / "Contents" / "MacOS" / "Kestrilo", {"30"});
    // An ignored signal stays ignored across exec, so a child started between the two sigaction()
    // calls ignores SIGTERM. The old handling returns right after, which keeps this process and
    // later children as they were.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    testing::SpawnedProgram stubborn("/bin/sleep", root / "Third.app" / "Contents" / "MacOS" / "Kestrilo", {"30"});
    ::sigaction(SIGTERM, &previous, nullptr);
    OnlyThese others({polite.pid(), stubborn.pid()});
    // Both must be running before the move, or the checks on how they ended would prove nothing.
    ASSERT_EQ(others.others().size(), 2u);

    alerts.press("Move to Applications");
    ASSERT_TRUE(MoveToApplications::offer(setup(others)));

    // The new copy in place, unquarantined, its link a link; the started copy untouched.
    EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Kestrilo"), "new program");
    // Compares the text stored in the link, so a copy that turned it into an absolute path would
    // fail.
    EXPECT_EQ(fs::read_symlink(installed / "Contents" / "Resources" / "start.html"), "wwwroot/index.html");
    EXPECT_FALSE(quarantined(installed));
    EXPECT_FALSE(quarantined(installed / "Contents" / "MacOS" / "Kestrilo"));
    EXPECT_TRUE(quarantined(downloaded));
    // symlink_status() does not follow links, so even a dangling link left at the staging path
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.parent_path() / ".Kestrilo-new.app")));
    // The old copy in the Trash, with where it came from.
    EXPECT_EQ(readFile(trash / "files" / "Kestrilo.app" / "Contents" / "MacOS" / "Kestrilo"), "old program");
    auto info = readFile(trash / "info" / "Kestrilo.app.trashinfo");
    ASSERT_TRUE(info);
    // The deletion date changes with each run, so only the text up to it is compared.
    EXPECT_THAT(*info, StartsWith("[Trash Info]\nPath=" + installed.string() + "\nDeletionDate="));
    // Both others gone, the stubborn one by force. The kill is sent, not
    // waited for, so its end may come a moment after the move.
    EXPECT_TRUE(others.hasTerminated(polite.pid()));
    siginfo_t end{};
    // Blocks until the process has ended, but leaves it unreaped for SpawnedProgram. For a process
    // ended by a signal, si_status holds that signal's number.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(stubborn.pid()), &end, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(end.si_status, SIGKILL);
    // The login item follows the installed copy.
    auto entry = DesktopEntry::parse(readFile(LoginItem::file()).value_or(""));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->program(), (installed / "Contents" / "MacOS" / "Kestrilo").string());
    // The reopen script, for this process, the installed and the started copy.
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0], ApplicationsMove::reopen(::getpid(), installed, downloaded));
    // The order of the lines is the order of the work: the others are ended, the copy is put in
    // place, the login item is rewritten, and only then does this program quit. The polite process
    // leaves no line.
    EXPECT_THAT(logged(), ElementsAre(fmt::format("move: {} still running after 0.3 s, killing it", stubborn.pid()),
                                      "move: copied " + downloaded.string() + " to " + installed.string(),
                                      "login item: now opens " + (installed / "Contents/MacOS/Kestrilo").string(),
                                      "move: quitting for " + installed.string()));
}

TEST_F(MoveToApplicationsTest, ALinkAtTheStagingPathGoesWithoutWhatItPointsTo) {
    writeFile(root / "precious" / "file", "keep");
    fs::create_directories(installed.parent_path());
    // Clearing or filling the staging folder through this link would delete or overwrite what lies
    // in precious. Only the link itself may go.
    fs::create_directory_symlink(root / "precious", installed.parent_path() / ".Kestrilo-new.app");
    alerts.press("return");
    ASSERT_TRUE(MoveToApplications::offer(setup(none)));
    EXPECT_EQ(readFile(root / "precious" / "file"), "keep");
    EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Kestrilo"), "new program");
}

// The name becomes part of the test's name, where only letters, digits and underscores are
// allowed.
struct FailureCase {
    const char* name;
    std::function<void(const fs::path& installed, const fs::path& trash)> arrange;
};
// Without this, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class MoveFailureTest : public MoveToApplicationsTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure keeps the program where it was, after an alert that says so;
// nothing is left at the staging path and an older copy stays installed.
TEST_P(MoveFailureTest, CarriesOnFromWhereItWas) {
    // Written before arrange runs, because one case removes the whole Applications folder again.
    writeFile(installed / "Contents" / "MacOS" / "Kestrilo", "old program");
    GetParam().arrange(installed, trash);
    alerts.press("Move to Applications");
    // The second answer is for the alert that reports the failure; the first goes to the question.
    alerts.press("OK");
    EXPECT_FALSE(MoveToApplications::offer(setup(none)));

    EXPECT_EQ(readFile(downloaded / "Contents" / "MacOS" / "Kestrilo"), "new program");
    std::error_code code;
    // Where Applications has become a file there is no older copy to compare, and the error code
    // keeps that path from throwing.
    if (fs::is_directory(installed, code))
        EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Kestrilo"), "old program");
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.parent_path() / ".Kestrilo-new.app", code)));
    EXPECT_TRUE(spawned.empty());
    auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("move: FAILED "));
    auto answered = alerts.answered();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_THAT(answered[1].first.message, StartsWith("Couldn't move Kestrilo to Applications: "));
    EXPECT_THAT(answered[1].first.message, ::testing::EndsWith(". It will keep running from where it is."));
}

// The first two cases leave no place in the Trash for the old copy, the third no folder to install
// into, so the move is stopped on either side of the replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveFailureTest,
    ::testing::Values(FailureCase{"trashIsAFile", [](const auto&, const auto& t) { writeFile(t, "not a folder"); }},
                      FailureCase{"trashFilesIsAFile", [](const auto&, const auto& t) { writeFile(t / "files", "x"); }},
                      FailureCase{"applicationsIsAFile",
                                  [](const auto& i, const auto&) {
                                      // The folder holding the old copy must go first, as a file
                                      // cannot be written over a folder.
                                      fs::remove_all(i.parent_path());
                                      writeFile(i.parent_path(), "not a folder");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoveToApplicationsTest, AReopenScriptThatCannotStartLeavesTheInstalledCopyAndCarriesOn) {
    auto s = setup(none);
    // Replaces the recording spawn with one that fails after the files have been moved. offer()
    // then returns false although the new copy is installed, so the started program keeps running.
    s.spawn = [](const std::vector<std::string>&) -> std::expected<pid_t, platform::Error> {
        return std::unexpected(platform::Error::fromErrno("spawn", ENOENT));
    };
    alerts.press("Move to Applications");
    alerts.press("OK");
    EXPECT_FALSE(MoveToApplications::offer(s));
    EXPECT_EQ(readFile(installed / "Contents" / "MacOS" / "Kestrilo"), "new program");
    EXPECT_THAT(logged().back(), "move: could not start what opens " + installed.string() + ", carrying on from " +
                                     downloaded.string());
    EXPECT_THAT(alerts.answered().back().first.message, StartsWith("Kestrilo is now in Applications, but couldn't"));
}

}  // namespace
}  // namespace kestrilo
