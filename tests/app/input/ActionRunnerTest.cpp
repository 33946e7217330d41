/*
 * Checks how queued gestures become key, mouse, wheel and open requests, against a simulated
 * desktop rather than a real one. A gesture goes into the runner's queue, is carried out on the
 * queue's own thread, and shows up as posted events, as requests to the workspace, as a started
 * program or as a diagnostic line. Tests therefore wait before they look: perform() drains the
 * queue and then lets the simulated input settle, and tests that start real programs read what
 * those write to a FIFO. The second fixture adds a temporary folder for the tests that open or run
 * a path.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "app/input/ActionRunner.h"
#include "app/input/SyntheticInput.h"
#include "core/model/KeyCombo.h"
#include "platform/runtime/ManualClock.h"
#include "platform/runtime/Thread.h"
#include "platform/sim/SimDesktop.h"
#include "tests/app/input/InputTestSupport.h"
#include "tests/support/InheritanceReport.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using platform::EventField;
using platform::EventTap;
using platform::InputEventType;
using platform::SimWorkspace;
using testing::DiagSince;

GestureAction runAction(std::string path, std::optional<std::string> args = std::nullopt) {
    GestureAction a;
    a.type = ActionType::run;
    a.path = std::move(path);
    a.args = std::move(args);
    return a;
}

class ActionRunnerTest : public ::testing::Test {
protected:
    // Order matters: the desktop is built with the clock and the runner with the desktop's input
    // and workspace, so the runner is also destroyed first.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    platform::SimDesktop desktop{platform::SimDesktop::Options{.clock = clock, .trusted = true, .addressOpener = nullptr}};
    ActionRunner runner{desktop.inputEvents(), desktop.workspace()};

    // The runner is waited for before the input, because a running action may still post events.
    // Once both waits are over, posted() holds what the action sent; an application's answer may
    // still come later.
    void perform(GestureAction action, std::optional<std::string> source = std::nullopt) {
        runner.enqueue(std::move(action), std::move(source));
        runner.drain();
        desktop.input().idle().wait();
    }
    std::vector<platform::SimInput::PostedEvent> posted() { return desktop.input().posted(); }
};

TEST_F(ActionRunnerTest, AKeyCombinationIsAMarkedKeyDownAndUpWithItsFlags) {
    perform(GestureAction::keys("Cmd+Shift+2"));
    auto events = posted();
    // Modifiers travel as flags on the two events; there are no separate key events for Cmd or
    // Shift, which is why the count is exactly two.
    ASSERT_EQ(events.size(), 2u);
    const EventFlags flags = KeyCombo::parse("Cmd+Shift+2")->eventFlags();
    EXPECT_EQ(flags, event_flags::command | event_flags::shift);
    const InputEventType types[] = {InputEventType::keyDown, InputEventType::keyUp};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].location, EventTap::Location::hid);
        EXPECT_EQ(events[i].event.type, types[i]);
        EXPECT_EQ(events[i].event.field(EventField::keyboardEventKeycode), 19);  // the "2" key
        EXPECT_EQ(events[i].event.flags, flags);
        EXPECT_EQ(events[i].event.field(EventField::eventSourceUserData), 0x4B435031);
        EXPECT_EQ(events[i].event.field(EventField::eventSourceStateID), -1);  // the private source
    }
}

TEST_F(ActionRunnerTest, AMediaKeyIsAPairOfMarkedSystemDefinedEvents) {
    perform(GestureAction::keys("Shift+PlayPause"));
    auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    // The 0xA00 of the first event and the 0xB00 of the second stand both in data1 and in the
    // flags, where Shift is added: 0x100A00 goes with shift | 0xA00.
    const std::int64_t data1[] = {0x100A00, 0x100B00};
    const std::uint64_t flags[] = {event_flags::shift | 0xA00, event_flags::shift | 0xB00};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& e = events[i].event;
        EXPECT_EQ(events[i].location, EventTap::Location::hid);
        EXPECT_EQ(e.type, InputEventType::systemDefined);
        ASSERT_TRUE(e.systemDefined);
        EXPECT_EQ(e.systemDefined->subtype, 8);
        EXPECT_EQ(e.systemDefined->data1, data1[i]);
        EXPECT_EQ(e.systemDefined->data2, -1);
        EXPECT_EQ(e.flags, flags[i]);
        EXPECT_EQ(e.location, (platform::Point{0, 0}));
        EXPECT_TRUE(SyntheticInput::isMarked(e));
    }
}

TEST_F(ActionRunnerTest, ACombinationThatDoesNotParseIsLoggedAndPostsNothing) {
    struct Case {
        std::optional<std::string> combo;
        std::string line;
    };
    // A missing combination is logged as an empty one, between the same quotes.
    const std::vector<Case> cases = {
        {std::nullopt, "action: bad combo ''"},
        {"Cmd+Nope", "action: bad combo 'Cmd+Nope'"},
    };
    for (const auto& c : cases) {
        DiagSince log;
        GestureAction a;
        a.type = ActionType::keys;
        a.combo = c.combo;
        perform(a);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
    EXPECT_TRUE(posted().empty());
}

TEST_F(ActionRunnerTest, MouseButtonsClickAtTheCursorInAnyLetterCase) {
    struct Case {
        std::string name;
        std::uint32_t number;
        InputEventType down;
        InputEventType up;
    };
    // Middle, back and forward share the otherMouse types, so only the button number, 2, 3 or 4,
    // tells them apart.
    const std::vector<Case> cases = {
        {"left", 0, InputEventType::leftMouseDown, InputEventType::leftMouseUp},
        {"Right", 1, InputEventType::rightMouseDown, InputEventType::rightMouseUp},
        {"MIDDLE", 2, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
        {"Back", 3, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
        {"BACK", 3, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
        {"forward", 4, InputEventType::otherMouseDown, InputEventType::otherMouseUp},
    };
    desktop.input().setCursorPosition({120, 340});
    for (const auto& c : cases) {
        // Drops the events of the previous case, so the count below is again 2; the cursor stays
        // at 120, 340 from before the loop.
        desktop.input().clearRecords();
        perform(GestureAction::mouse(c.name));
        auto events = posted();
        ASSERT_EQ(events.size(), 2u) << c.name;
        EXPECT_EQ(events[0].event.type, c.down) << c.name;
        EXPECT_EQ(events[1].event.type, c.up) << c.name;
        for (const auto& p : events) {
            EXPECT_EQ(p.location, EventTap::Location::hid);
            EXPECT_EQ(p.event.field(EventField::mouseEventButtonNumber), c.number) << c.name;
            EXPECT_EQ(p.event.location, (platform::Point{120, 340}));
            EXPECT_TRUE(SyntheticInput::isMarked(p.event));
        }
    }
}

// Unlike a bad key combination, an unknown or absent button name is not logged.
TEST_F(ActionRunnerTest, ANameOutsideTheTableOrNoNameDoesNothing) {
    GestureAction none;
    none.type = ActionType::mouse;
    DiagSince log;
    perform(GestureAction::mouse("wheel"));
    perform(none);
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ActionRunnerTest, SmartShiftTogglesTheWheelOfTheSourceMouseOnTheActionsQueue) {
    perform(GestureAction::mouse("SmartShift"), "c52b-1");  // no hook yet: nothing happens
    std::vector<std::pair<std::optional<std::string>, std::string>> calls;
    // The hook runs on the queue's thread and writes to calls without a lock; the test reads it
    // only after perform() has drained the queue.
    runner.setToggleWheelMode([&](const std::optional<std::string>& device) {
        calls.emplace_back(device, platform::Thread::currentName());
    });
    perform(GestureAction::mouse("smartshift"), "c52b-1");
    perform(GestureAction::mouse("SMARTSHIFT"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<std::optional<std::string>, std::string>{"c52b-1", "Kestrilo actions"}));
    EXPECT_EQ(calls[1].first, std::nullopt);
    EXPECT_TRUE(posted().empty());
}

TEST_F(ActionRunnerTest, ActionsRunOneAtATimeInQueueOrder) {
    // The hook holds up the queue: entered tells the test that the slow action has begun, and
    // proceed lets it end. A promise can be fulfilled only once, so the hook may run only once
    // here.
    std::promise<void> entered;
    std::promise<void> proceed;
    auto mayProceed = proceed.get_future().share();
    std::vector<std::string> order;
    runner.setToggleWheelMode([&](const std::optional<std::string>&) {
        order.push_back("slow begins");
        entered.set_value();
        mayProceed.wait();
        order.push_back("slow ends");
    });
    runner.enqueue(GestureAction::mouse("SmartShift"), std::nullopt);
    runner.enqueue(GestureAction::keys("Cmd+C"), std::nullopt);
    // Without this wait an empty posted() could just mean that the queue had not started yet.
    entered.get_future().wait();
    EXPECT_TRUE(posted().empty());  // the key waits for the slow action
    // Has to come before drain(), which would otherwise wait for a hook that never returns.
    proceed.set_value();
    runner.drain();
    desktop.input().idle().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"slow begins", "slow ends"}));
    EXPECT_EQ(posted().size(), 2u);
}

class ActionRunnerOpen : public ActionRunnerTest {
protected:
    testing::TemporaryFolder folder;
    std::vector<SimWorkspace::OpenRequest> opened() { return desktop.apps().opened(); }
};

TEST_F(ActionRunnerOpen, AddressesFilesFoldersAndApplicationsGoToTheWorkspace) {
    testing::writeFile(folder / "notes.txt", "hello");
    testing::writeFile(folder / "Home" / "Applications" / "Foo.app" / "Contents" / "Info.plist", "<plist/>");
    testing::writeFile(folder / "xterm.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n");
    std::filesystem::create_directories(folder / "docs");
    // A folder with an application's suffix: the cases below expect it to be opened as a file, not
    // started as an application.
    std::filesystem::create_directories(folder / "folder.desktop");
    // "~" is expanded from HOME, so Foo.app is looked for under this folder and not in the real
    // home.
    testing::ScopedEnvironment home("HOME", (folder / "Home").string());
    using Kind = SimWorkspace::OpenRequest::Kind;
    struct Case {
        GestureAction action;
        std::optional<SimWorkspace::OpenRequest> expected;
    };
    const std::string text = (folder / "notes.txt").string();
    const std::string missing = (folder / "missing.bin").string();
    // Surrounding blanks are trimmed from the path. Arguments are split and passed on for the
    // applications alone: --new "a b" becomes two arguments, while those given with the web
    // address and the text file are dropped. A blank path opens nothing and logs nothing.
    const std::vector<Case> cases = {
        {runAction("  ~/Applications/Foo.app\t ", "--new \"a b\""),
         SimWorkspace::OpenRequest{Kind::application, (folder / "Home/Applications/Foo.app").string(), {"--new", "a b"}}},
        {runAction((folder / "xterm.desktop").string(), "-e top"),
         SimWorkspace::OpenRequest{Kind::application, (folder / "xterm.desktop").string(), {"-e", "top"}}},
        {runAction((folder / "folder.desktop").string()),
         SimWorkspace::OpenRequest{Kind::file, (folder / "folder.desktop").string(), {}}},
        {runAction("https://example.com/a?b=c", "ignored"),
         SimWorkspace::OpenRequest{Kind::url, "https://example.com/a?b=c", {}}},
        {runAction("mailto:me@example.com"), SimWorkspace::OpenRequest{Kind::url, "mailto:me@example.com", {}}},
        {runAction(text, "-x"), SimWorkspace::OpenRequest{Kind::file, text, {}}},
        {runAction((folder / "docs").string()), SimWorkspace::OpenRequest{Kind::file, (folder / "docs").string(), {}}},
        {runAction("   \t "), std::nullopt},
        {runAction(""), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::size_t before = opened().size();
        DiagSince log;
        perform(c.action);
        auto after = opened();
        if (c.expected) {
            ASSERT_EQ(after.size(), before + 1) << *c.action.path;
            EXPECT_EQ(after.back(), *c.expected) << *c.action.path;
        } else {
            EXPECT_EQ(after.size(), before) << *c.action.path;
        }
        EXPECT_TRUE(log.lines().empty()) << *c.action.path;
    }
    GestureAction absent;
    absent.type = ActionType::run;
    perform(absent);
    // Seven of the nine cases expect a request; the two blank paths and the action without a path
    // add none.
    EXPECT_EQ(opened().size(), 7u);
}

// Nothing would open a path that is not there: it is said once, with the
// reason, and nothing is handed to the desktop (whose opener would only
// complain on a terminal nobody reads).
TEST_F(ActionRunnerOpen, APathThatDoesNotExistIsLoggedWithTheReasonAndNotHandedOver) {
    const auto missing = folder / "missing.bin";
    const auto unreachable = folder / "locked" / "inside.txt";
    testing::writeFile(unreachable, "x");
    ::chmod((folder / "locked").c_str(), 0);
    // With mode 0 the folder can't be searched, so a look inside fails with Permission denied.
    // Root is not bound by that, so this probe decides whether the case applies.
    const bool root = ::access(unreachable.c_str(), F_OK) == 0;  // root reaches it all the same
    struct Case {
        std::string path;
        std::string line;
    };
    // The logged path is the resolved one: a trailing slash is gone, and a bare xterm.desktop is
    // taken relative to the current directory.
    std::vector<Case> cases{
        {missing.string(), "action: " + missing.string() + " FAILED No such file or directory"},
        {missing.string() + "/", "action: " + missing.string() + " FAILED No such file or directory"},
        {"xterm.desktop",
         "action: " + (std::filesystem::current_path() / "xterm.desktop").string() + " FAILED No such file or directory"},
    };
    if (!root) cases.push_back({unreachable.string(), "action: " + unreachable.string() + " FAILED Permission denied"});
    for (const auto& c : cases) {
        DiagSince log;
        perform(runAction(c.path, "-x"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.path;
    }
    ::chmod((folder / "locked").c_str(), 0755);
    EXPECT_TRUE(opened().empty());
}

TEST_F(ActionRunnerOpen, AOneLetterSchemeIsAPath) {
    DiagSince log;
    perform(runAction("C:\\Games\\x.exe"));
    EXPECT_TRUE(opened().empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The text counts as a relative path, so the line shows the current directory, a slash and the
    // text unchanged; only this end is fixed.
    EXPECT_TRUE(lines[0].ends_with("/C:\\Games\\x.exe FAILED No such file or directory")) << lines[0];
}

TEST_F(ActionRunnerOpen, AnApplicationThatFailsToOpenIsLogged) {
    const auto app = folder / "Broken.app";
    // An empty folder named .app is enough to count as an application, so the request reaches the
    // desktop, which is told below to fail it.
    std::filesystem::create_directories(app);
    desktop.apps().failOpening(app.string(), "cannot open");
    DiagSince log;
    perform(runAction(app.string()));
    // The completion comes on a queue of the system's choice.
    EXPECT_TRUE(testing::eventually([&] { return log.contains("action: " + app.string() + " FAILED cannot open"); }))
        << ::testing::PrintToString(log.lines());
}

// Whoever asks (the page's "Try it") hears once what became of the action:
// nothing when it ran or was handed over, else the log line's reason; an
// application only once the desktop has answered.
TEST_F(ActionRunnerOpen, WhoeverAsksHearsOnceWhatBecameOfTheAction) {
    testing::writeFile(folder / "notes.txt", "hello");
    const auto broken = folder / "Broken.app";
    std::filesystem::create_directories(broken);
    desktop.apps().failOpening(broken.string(), "cannot open");
    const auto missing = folder / "missing.bin";
    struct Case {
        GestureAction action;
        std::optional<std::string> failure;
    };
    // "gimp" is taken as a path, not looked up as a command. A blank path gets a reason here
    // although it logs nothing, and a bad combination gets a wording of its own, different from
    // its log line.
    const std::vector<Case> cases = {
        {runAction("https://example.com/"), std::nullopt},
        {runAction((folder / "notes.txt").string()), std::nullopt},
        {runAction(missing.string()), "No such file or directory"},
        {runAction("gimp"), "No such file or directory"},
        {runAction(" \t"), "nothing to open"},
        {runAction(broken.string()), "cannot open"},
        {GestureAction::keys("Ctrl+C"), std::nullopt},
        {GestureAction::keys("Ctrl+Banana"), "not a key combination Kestrilo can press"},
        {GestureAction::mouse("Middle"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The callback holds its own share of both, so a late second call would still find them
        // alive after this round of the loop.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
        runner.enqueue(c.action, std::nullopt, [calls, answer](std::optional<std::string> failure) {
            // fetch_add returns the count before the call, so 0 marks the first answer; a second
            // one is only counted, as fulfilling the promise twice would throw.
            if (calls->fetch_add(1) == 0) answer->set_value(std::move(failure));
        });
        EXPECT_EQ(answer->get_future().get(), c.failure) << c.action.path.value_or(c.action.combo.value_or(""));
        runner.drain();
        EXPECT_EQ(calls->load(), 1);
    }
}

TEST_F(ActionRunnerOpen, AnExecutableStartsInItsFolderWithTheSplitArguments) {
    testing::Fifo out(folder / "out.fifo");
    const auto script = folder / "bin" / "report.sh";
    // printf repeats its format for each argument, which gives one line apiece: the working
    // folder, the script's path, then the three arguments.
    testing::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$(pwd)\" \"$0\" \"$@\" > '" + out.path().string() + "'\n");
    ::chmod(script.c_str(), 0755);
    // Enqueued without waiting, so that the FIFO can be read while the action is under way.
    runner.enqueue(runAction(script.string(), "one \"two three\" C:\\x"), std::nullopt);
    auto written = out.read();
    ASSERT_TRUE(written);
    // The quotes join "two three" and are removed, while the backslash in C:\x passes through as
    // it is.
    EXPECT_EQ(*written, (folder / "bin").string() + "\n" + script.string() + "\none\ntwo three\nC:\\x\n");
    runner.drain();
    EXPECT_TRUE(opened().empty());
}

TEST_F(ActionRunnerOpen, AStartedProgramReceivesOnlyTheStandardDescriptors) {
    // Held without close-on-exec, as a library's wake-up pair may be.
    int pair[2];
    // Without SOCK_CLOEXEC both ends would pass through an ordinary fork and exec. They stay open
    // until the listing has been read, so a leak would show up in it.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    testing::Fifo out(folder / "fds.fifo");
    const auto script = folder / "fds.sh";
    // ls reads the table of its own process, the program the action started.
    testing::writeFile(script, "#!/bin/sh\nexec ls -l /proc/self/fd > '" + out.path().string() + "'\n");
    ::chmod(script.c_str(), 0755);
    runner.enqueue(runAction(script.string()), std::nullopt);
    auto listing = out.read();
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(listing);

    std::map<int, std::string> open;  // descriptor -> what it leads to
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        // A line ending in "3 -> /proc/42/fd" gives number 3 and target "/proc/42/fd": the search
        // goes back from the arrow to the blank before the number, and the target starts 4
        // characters on from where the arrow was found.
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;  // "total 0"
        const auto number = line.rfind(' ', arrow - 1) + 1;
        open[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
    }
    // Checked before the uses of open[...] below, which would insert a missing key and so change
    // the size.
    ASSERT_TRUE(open.contains(0) && open.contains(1) && open.contains(2)) << *listing;
    EXPECT_EQ(open[0], "/dev/null");
    // The one descriptor above 2 is the folder ls itself opened to list.
    ASSERT_EQ(open.size(), 4u) << *listing;
    EXPECT_TRUE(open[3].starts_with("/proc/") && open[3].ends_with("/fd")) << *listing;
    runner.drain();
}

// An executable is the user's program, as if started from a menu: a session
// of its own (the terminal's Ctrl-C and hang-up never reach it, and it
// outlives the program), 0-2 on /dev/null, and neither the signals this
// process blocks nor those it ignores.
TEST_F(ActionRunnerOpen, AnExecutableRunsDetachedWithEverySignalAtItsDefault) {
    // Before the actions queue's thread is made, which takes this mask.
    const testing::AlteredSignals altered(SIGUSR1, SIGXFSZ);

    testing::Fifo report(folder / "report.fifo");
    // The quotes keep the report's path one argument even if the temporary folder's name contains
    // blanks.
    runner.enqueue(runAction(KESTRILO_INHERITANCE_PROBE, "\"" + report.path().string() + "\""), std::nullopt);
    const auto text = report.read();
    runner.drain();
    ASSERT_TRUE(text);
    EXPECT_EQ(testing::notDetached(*text, ::getpid()), std::vector<std::string>{}) << *text;
    EXPECT_TRUE(opened().empty());
}

TEST_F(ActionRunnerOpen, AnExecutableThatCannotStartIsLogged) {
    const auto bogus = folder / "bogus.bin";
    // The length counts 4 leading bytes and the 7 of "garbage", which make 11. The file may be
    // executed but holds no program, so the failure comes from the start itself and not from a
    // missing path.
    testing::writeFile(bogus, std::string("\x7f\x45\x4c\x46garbage", 11));
    ::chmod(bogus.c_str(), 0755);
    DiagSince log;
    perform(runAction(bogus.string()));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("action: " + bogus.string() + " FAILED ")) << lines[0];
    EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace kestrilo
