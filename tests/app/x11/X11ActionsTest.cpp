// Every kind of action the runner performs, posted through the X11 desktop
// and read back by a window of another client of a real X server.

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <sstream>

#include "app/input/ActionRunner.h"
#include "app/input/SyntheticInput.h"
#include "core/model/KeyNames.h"
#include "platform/x11/X11KeySymbols.h"
#include "tests/app/input/InputTestSupport.h"
#include "tests/app/x11/X11Session.h"
#include "tests/support/TemporaryFolder.h"

namespace kestrilo {
namespace {

using testing::X11TestClient;

// Keeps the order of the events and turns them into text such as "down Shift_L", so a test can
// compare whole sequences and a failure prints readably.
std::vector<std::string> described(const std::vector<X11TestClient::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(testing::describe(e));
    return out;
}

// Joins an ActionRunner to the desktop of an X11 session, while a second client with a window of
// its own sees what arrives.
class X11Actions : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // client and the desktop without checking them.
        ASSERT_TRUE(session.open());
        window = session.client->openWindow(100, 100, 400, 300);
        actions = std::make_unique<ActionRunner>(session.desktop->inputEvents(), session.desktop->workspace());
    }

    // Performs the action and answers what the window received.
    std::vector<std::string> perform(const GestureAction& action, std::size_t expected) {
        // The order matters: earlier events are dropped first, then the queue is drained and the
        // input connection synced, and only then is the window asked for what it got.
        session.client->clearEvents();
        actions->enqueue(action, std::nullopt);
        actions->drain();
        session.desktop->input().sync();
        return described(session.client->waitForEvents(expected));
    }

    // Declared before the runner, which works on the desktop's input and workspace and so has to
    // be destroyed first.
    testing::X11Session session;
    std::unique_ptr<ActionRunner> actions;
    X11TestClient::WindowId window = 0;
};

TEST_F(X11Actions, KeyCombinationsPressTheirModifiersAroundTheKeyAndLeaveNoneDown) {
    struct Case {
        const char* combo;
        std::vector<std::string> window;
    };
    // However the combination is written, modifiers go down as Control, Alt, Shift, Super and come
    // up in reverse. "k+shift+alt+cmd+ctrl" shows it with all four, the key named first.
    const Case cases[] = {
        {"Cmd+Shift+2", {"down Shift_L", "down Super_L", "down 2", "up 2", "up Super_L", "up Shift_L"}},
        {"k+shift+alt+cmd+ctrl",
         {"down Control_L", "down Alt_L", "down Shift_L", "down Super_L", "down k", "up k", "up Super_L",
          "up Shift_L", "up Alt_L", "up Control_L"}},
        {"Ctrl+Up", {"down Control_L", "down Up", "up Up", "up Control_L"}},
        {"F5", {"down F5", "up F5"}},
        {"PageUp", {"down Prior", "up Prior"}},
        {"PrintScreen", {"down Print", "up Print"}},
        {"Alt+Backquote", {"down Alt_L", "down grave", "up grave", "up Alt_L"}},
        {"Ctrl+Enter", {"down Control_L", "down Return", "up Return", "up Control_L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        EXPECT_EQ(perform(GestureAction::keys(c.combo, ""), c.window.size()), c.window);
        // Asks for the state of the keyboard and not for events: a key left down here would change
        // the cases after it.
        EXPECT_FALSE(session.client->anyKeyDown());
    }
}

TEST_F(X11Actions, TheKeyArrivesWithItsModifiersInItsState) {
    // Does not use perform(), which answers text only; the modifier state is in the event itself.
    session.client->clearEvents();
    actions->enqueue(GestureAction::keys("Ctrl+Alt+Shift+Cmd+K", ""), std::nullopt);
    actions->drain();
    // Four modifiers and the key, each pressed and released: 5 times 2 is 10.
    const auto events = session.client->waitForEvents(10);
    ASSERT_EQ(events.size(), 10u);
    // Indexes 0 to 3 are the modifiers going down, so 4 is the press of the key.
    const auto& key = events[4];
    EXPECT_EQ(X11TestClient::name(key.symbol), "k");
    // X reports the modifiers as they were just before the event, so all four bits are set only if
    // they went down before the key. The mask leaves out other bits, such as Caps Lock, which
    // depend on the keyboard.
    EXPECT_EQ(key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask),
              unsigned{ShiftMask | ControlMask | Mod1Mask | Mod4Mask});
}

// Needs no X server and so no fixture: it walks the table of names and asks for a symbol for each,
// so a name added without one fails here.
TEST(X11KeySymbols, EveryKeyNameHasOne) {
    for (const auto& [name, key] : KeyNames::keys()) {
        // A name has either a key code or a media key; the other branch reads the media key
        // without asking, so an entry with neither would break it.
        if (auto code = key.keyCode()) {
            EXPECT_TRUE(platform::X11KeySymbols::forKeyCode(*code)) << name;
        } else {
            EXPECT_TRUE(platform::X11KeySymbols::forMediaKey(rawValue(*key.mediaKey()))) << name;
        }
    }
}

TEST_F(X11Actions, MediaKeysArriveAsTheirXF86Symbols) {
    struct Case {
        const char* combo;
        std::vector<std::string> window;
    };
    // Media keys take the same path as other keys, modifiers included, as "Shift+Mute" shows.
    const Case cases[] = {
        {"PlayPause", {"down XF86AudioPlay", "up XF86AudioPlay"}},
        {"NextTrack", {"down XF86AudioNext", "up XF86AudioNext"}},
        {"PrevTrack", {"down XF86AudioPrev", "up XF86AudioPrev"}},
        {"VolumeUp", {"down XF86AudioRaiseVolume", "up XF86AudioRaiseVolume"}},
        {"VolumeDown", {"down XF86AudioLowerVolume", "up XF86AudioLowerVolume"}},
        {"Shift+Mute", {"down Shift_L", "down XF86AudioMute", "up XF86AudioMute", "up Shift_L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        EXPECT_EQ(perform(GestureAction::keys(c.combo, ""), c.window.size()), c.window);
        EXPECT_FALSE(session.client->anyKeyDown());
    }
}

TEST_F(X11Actions, ASymbolMissingFromTheMapIsLentASpareKeyAndGivenBackAfterwards) {
    auto& client = *session.client;
    // 0 means that no key of this keyboard carries F20.
    const unsigned own = client.codeOf(XK_F20);
    // Taking the symbols off the key makes the test the same on any keyboard: F20 is then on no
    // key and has to be lent one.
    if (own != 0) client.setSymbols(own, {});  // this keyboard has no F20

    EXPECT_EQ(perform(GestureAction::keys("Shift+F20", ""), 4),
              (std::vector<std::string>{"down Shift_L", "down F20", "up F20", "up Shift_L"}));
    const auto events = client.events();
    ASSERT_EQ(events.size(), 4u);
    // Index 0 is Shift_L, so 1 is the press of F20 and has the code of the lent key.
    const unsigned lent = events[1].code;
    EXPECT_NE(lent, own);
    const auto lentSymbols = client.symbolsOf(lent);
    EXPECT_FALSE(lentSymbols.empty());
    // F20 is put on every level of the key. With it on the first level only, the Shift held here
    // could pick another symbol.
    EXPECT_TRUE(std::ranges::all_of(lentSymbols, [](auto s) { return s == XK_F20; }));

    // Used again before it is given back: the same key.
    EXPECT_EQ(perform(GestureAction::keys("F20", ""), 2), (std::vector<std::string>{"down F20", "up F20"}));
    EXPECT_EQ(client.events()[0].code, lent);

    // The session's clock is moved by hand, so the hold runs out at once. The map changes through
    // another client, which is why the result is awaited and not read straight away.
    session.clock->advance(platform::X11Input::borrowedKeyHold);
    EXPECT_TRUE(testing::eventually([&] { return client.symbolsOf(lent).empty(); }));
    // The key emptied above looks like a spare one too; it must come out of this as empty as it
    // was.
    if (own != 0) EXPECT_TRUE(client.symbolsOf(own).empty()) << "the keyboard's own keys are left alone";
    EXPECT_FALSE(client.anyKeyDown());
}

TEST_F(X11Actions, AKeyLeftDownIsReleasedByTheNextCombinationAndAtTheEnd) {
    auto& input = session.desktop->inputEvents();
    // Posts the press alone, with its modifiers as flags, at the level below the runner. That is
    // how a key comes to be left down.
    const auto pressOnly = [&](std::uint16_t code, EventFlags flags) {
        auto down = input.createKeyboardEvent(nullptr, code, platform::InputEvents::KeyDirection::down);
        down->flags = flags;
        input.post(platform::EventTap::Location::hid, *down);
    };
    session.client->clearEvents();
    pressOnly(8, event_flags::control);  // Ctrl+C whose release never comes
    actions->enqueue(GestureAction::keys("V", ""), std::nullopt);
    actions->drain();
    // The old key and its Control come up before "v" goes down; otherwise the window would get
    // Ctrl+V. "V" in a combination is the key and brings no Shift with it.
    EXPECT_EQ(described(session.client->waitForEvents(6)),
              (std::vector<std::string>{"down Control_L", "down c", "up c", "up Control_L", "down v", "up v"}));
    EXPECT_FALSE(session.client->anyKeyDown());

    pressOnly(0, event_flags::shift);
    // Without it the client could ask before the server has handled the press.
    session.desktop->input().sync();
    // Shows that a key really is down, or the check after the desktop is gone would prove nothing.
    EXPECT_TRUE(session.client->anyKeyDown());
    // Destroying the desktop has to release the keys, since the X server would otherwise keep them
    // down for every other client.
    session.desktop.reset();  // the program ends
    session.client->sync();
    EXPECT_FALSE(session.client->anyKeyDown());
}

TEST_F(X11Actions, ClicksArriveAtTheWindowUnderTheCursor) {
    struct Case {
        const char* button;
        unsigned x;
    };
    // Names are taken in any case. Back and forward are 8 and 9 because X uses buttons 4 to 7 for
    // scrolling.
    for (const Case& c : {Case{"left", 1}, Case{"Right", 3}, Case{"middle", 2}, Case{"BACK", 8}, Case{"forward", 9}}) {
        SCOPED_TRACE(c.button);
        const auto x = std::to_string(c.x);
        EXPECT_EQ(perform(GestureAction::mouse(c.button), 2), (std::vector<std::string>{"press " + x, "release " + x}));
    }
    EXPECT_EQ(session.client->events()[0].window, window);
}

// A program that writes down how it was started, next to itself
// ("<path>.out"): its arguments, whether it leads a session of its own, and
// its descriptors as links.
void writeProbe(const std::filesystem::path& at) {
    // The report is written under another name and then moved, so a test that sees "<path>.out"
    // sees all of it. The session is the sixth field of /proc/<pid>/stat, and `read` splits at
    // spaces, so the probe's own file name must have none.
    testing::writeFile(at, R"(#!/bin/sh
{
  for a in "$@"; do printf 'arg %s\n' "$a"; done
  read -r pid comm state ppid pgrp session rest < /proc/$$/stat
  [ "$pid" = "$session" ] && echo "own session"
  ls -l /proc/$$/fd/
} > "$0.tmp"
mv "$0.tmp" "$0.out"
)");
    // A new file is not executable, and both the entries and the bundle start the probe directly.
    std::filesystem::permissions(at, std::filesystem::perms::owner_all);
}

// Cuts the four characters of "arg " and keeps the rest, so "arg a b" gives the one argument "a
// b". An argument with a line break in it would not come back whole.
std::vector<std::string> argumentsIn(const std::string& report) {
    std::vector<std::string> out;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("arg ")) out.push_back(line.substr(4));
    return out;
}

TEST_F(X11Actions, RunActionsOpenDesktopEntriesAndBundlesWithTheirArguments) {
    testing::TemporaryFolder folder;
    // The space in the name makes the quotes in the Exec lines necessary: without them the path
    // would fall into two words.
    const auto apps = folder.path() / "Some Apps";
    writeProbe(apps / "entry-probe");
    writeProbe(apps / "plain-probe");
    writeProbe(apps / "Probe.app" / "Contents" / "MacOS" / "probe");
    testing::writeFile(apps / "Probe.app" / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>probe</string></dict></plist>\n");
    // The action's arguments take the place of %U, between "--first" and "--last".
    testing::writeFile(folder.path() / "codes.desktop",
                       "[Desktop Entry]\nType=Application\nName=Codes\nExec=\"" + (apps / "entry-probe").string() +
                           "\" --first %U --last\n");
    // Has no field code, so the arguments go to the end of the command.
    testing::writeFile(folder.path() / "plain.desktop",
                       "[Desktop Entry]\nType=Application\nName=Plain\nExec=\"" + (apps / "plain-probe").string() +
                           "\"\n");
    struct Case {
        std::filesystem::path path;
        std::string arguments;
        std::filesystem::path probe;
        std::vector<std::string> expected;
    };
    // Quotes join words, so "a b" stays one argument, and the percent sign in "50%" is passed on
    // and not read as a field code.
    const Case cases[] = {
        {folder.path() / "codes.desktop", "--new \"a b\" 50%", apps / "entry-probe",
         {"--first", "--new", "a b", "50%", "--last"}},
        {folder.path() / "plain.desktop", "-x", apps / "plain-probe", {"-x"}},
        {apps / "Probe.app", "--new \"a b\"", apps / "Probe.app" / "Contents" / "MacOS" / "probe", {"--new", "a b"}},
    };
    // Open across exec on purpose: the program started must not get it.
    const auto marker = folder.path() / "kept-open-here";
    testing::writeFile(marker, "");
    const int leaked = ::open(marker.c_str(), O_RDONLY);
    // Fails if the file could not be opened, and makes sure the descriptor is none of 0 to 2,
    // which the started program gets anew.
    ASSERT_GE(leaked, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        GestureAction run;
        run.type = ActionType::run;
        run.path = c.path.string();
        run.args = c.arguments;
        actions->enqueue(run, std::nullopt);
        actions->drain();
        const auto out = c.probe.string() + ".out";
        // An empty queue means only that the program was started, so its report has to be awaited.
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
        const std::string report = testing::readFile(out).value_or("");
        EXPECT_EQ(argumentsIn(report), c.expected);
        // With a session of its own the program does not belong to the one that started it.
        EXPECT_NE(report.find("own session"), std::string::npos) << report;
        // The space before the digit keeps descriptor 10 from passing for 0.
        EXPECT_NE(report.find(" 0 -> /dev/null"), std::string::npos) << report;
        EXPECT_NE(report.find(" 2 -> /dev/null"), std::string::npos) << report;
        // No descriptor of the program may lead to the marker, although it was opened without
        // close-on-exec.
        EXPECT_EQ(report.find(marker.string()), std::string::npos) << report;
    }
    ::close(leaked);

    // What cannot be started says why.
    testing::writeFile(folder.path() / "missing.desktop",
                       "[Desktop Entry]\nType=Application\nName=Missing\nExec=/nonexistent/program %F\n");
    // The plist is readable but names no executable, so the bundle has nothing to start.
    testing::writeFile(apps / "Empty.app" / "Contents" / "Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    for (const auto& path : {folder.path() / "missing.desktop", apps / "Empty.app"}) {
        // The callback may come from another thread; the promise carries the error over, and get()
        // waits until the callback has been called.
        std::promise<std::optional<platform::Error>> failed;
        session.desktop->workspace().openApplication(path.string(), {.arguments = {"-x"}, .activates = true},
                                                     [&](std::optional<platform::Error> error) {
                                                         failed.set_value(std::move(error));
                                                     });
        const auto error = failed.get_future().get();
        EXPECT_TRUE(error.has_value()) << path;
    }
}

}  // namespace
}  // namespace kestrilo
