// Key combinations on the keyboard layouts users have: what an application's
// window reads from the keys the program presses, on a real X server whose
// layout is set with setxkbmap (before the program starts and while it runs)
// or remapped as xmodmap does.

#include <gtest/gtest.h>

#include <X11/X.h>

#include <algorithm>
#include <sstream>

#include "app/input/ActionRunner.h"
#include "core/model/KeyCombo.h"
#include "core/model/KeyNames.h"
#include "platform/x11/X11KeySymbols.h"
#include "tests/app/input/InputTestSupport.h"
#include "tests/app/x11/X11Session.h"

namespace kestrilo {
namespace {

using testing::X11TestClient;

// The keyboard as the user sets it up.
struct Layout {
    std::vector<std::string> setxkbmap;  // none: the layout stays as it is
    unsigned group = 0;                  // the group locked afterwards (0 is the first layout)
    // Keys remapped through the core protocol, as xmodmap -e "keysym y = z"
    // does: the key that carries the first symbol is given the second.
    std::vector<std::pair<std::string, std::string>> remaps;
};

Layout setxkbmap(std::vector<std::string> arguments, unsigned group = 0) { return {std::move(arguments), group, {}}; }
Layout groupLocked(unsigned group) { return {{}, group, {}}; }
Layout remapped(std::vector<std::pair<std::string, std::string>> remaps) { return {{}, 0, std::move(remaps)}; }

struct Typed {
    const char* combo;
    const char* symbol;  // what the window reads
};

// The layout set, then the combinations pressed on it.
struct Phase {
    Layout layout;
    std::vector<Typed> keys;
};

unsigned modifierMask(EventFlags flags) {
    unsigned mask = 0;
    if (flags & event_flags::control) mask |= ControlMask;
    if (flags & event_flags::option) mask |= Mod1Mask;
    if (flags & event_flags::command) mask |= Mod4Mask;
    return mask;
}

std::string described(const std::vector<X11TestClient::Event>& events) {
    std::ostringstream out;
    for (const auto& e : events) {
        out << testing::describe(e) << " (typed " << X11TestClient::name(e.typed) << ", state 0x" << std::hex
            << e.state << std::dec << ") ";
    }
    return out.str();
}

class X11KeyboardLayouts : public ::testing::Test {
protected:
    void apply(const Layout& layout, X11TestClient& client) {
        if (!layout.setxkbmap.empty()) client.setLayout(layout.setxkbmap);
        std::vector<unsigned> codes;  // all found first: a swap gives the second symbol two keys for a moment
        for (const auto& remap : layout.remaps) {
            codes.push_back(client.codeOf(X11TestClient::symbol(remap.first)));
            ASSERT_NE(codes.back(), 0u) << remap.first;
        }
        for (std::size_t i = 0; i < codes.size(); ++i)
            client.setSymbols(codes[i], {X11TestClient::symbol(layout.remaps[i].second)});
        client.lockGroup(layout.group);
        ASSERT_EQ(client.group(), layout.group);
    }

    // A new X server set to `layout`, then the program on it.
    void start(const Layout& layout) {
        actions.reset();
        session = std::make_unique<testing::X11Session>();
        ASSERT_TRUE(session->server.running());
        {
            X11TestClient before(session->server.display());
            ASSERT_TRUE(before.connected());
            apply(layout, before);
        }
        ASSERT_TRUE(session->open());
        session->client->openWindow(100, 100, 400, 300);
        actions = std::make_unique<ActionRunner>(session->desktop->inputEvents(), session->desktop->workspace());
    }

    // Presses the combination; checks what the window read of its key, that
    // the combination's own modifiers (Ctrl, Alt, Super) came with it, and
    // that nothing stays down.
    void expectTyped(const Typed& typed) {
        SCOPED_TRACE(typed.combo);
        auto& client = *session->client;
        client.clearEvents();
        actions->enqueue(GestureAction::keys(typed.combo, ""), std::nullopt);
        actions->drain();
        session->desktop->input().sync();
        std::vector<X11TestClient::Event> events;
        const auto balanced = [&] {
            events = client.events();
            std::size_t presses = 0, releases = 0;
            for (const auto& e : events) (e.kind == X11TestClient::Event::Kind::keyPress ? presses : releases) += 1;
            return presses > 0 && presses == releases;
        };
        ASSERT_TRUE(testing::eventually(balanced)) << described(events);
        // The key is the last one down before the first comes up.
        const auto firstUp = std::find_if(events.begin(), events.end(), [](const auto& e) {
            return e.kind == X11TestClient::Event::Kind::keyRelease;
        });
        ASSERT_NE(firstUp, events.begin()) << described(events);
        const auto& key = *std::prev(firstUp);
        EXPECT_EQ(X11TestClient::name(key.typed), typed.symbol) << described(events);
        const auto combo = KeyCombo::parse(typed.combo);
        ASSERT_TRUE(combo);
        EXPECT_EQ(key.state & (ControlMask | Mod1Mask | Mod4Mask), modifierMask(combo->modifiers))
            << described(events);
        EXPECT_FALSE(client.anyKeyDown());
    }

    std::unique_ptr<testing::X11Session> session;
    std::unique_ptr<ActionRunner> actions;  // before the session goes
};

TEST_F(X11KeyboardLayouts, TheWindowReadsTheSymbolsTheCombinationNamesWhateverTheLayoutAndItsChanges) {
    const Layout us = setxkbmap({"-layout", "us"});
    struct Case {
        const char* name;
        std::vector<Phase> phases;  // the first before the program starts, the others while it runs
    };
    const Case cases[] = {
        {"German, set while running",
         {{us, {{"Ctrl+Z", "z"}}},
          {setxkbmap({"-layout", "de"}),
           {{"Ctrl+Z", "z"},
            {"Ctrl+A", "a"},
            {"Ctrl+Y", "y"},
            {"Slash", "slash"},
            {"Ctrl+Slash", "slash"},
            {"BracketLeft", "bracketleft"},
            {"Alt+Backslash", "backslash"},
            {"Quote", "apostrophe"},
            {"Backquote", "grave"}}}}},
        {"French, set while running",
         {{us, {{"Ctrl+A", "a"}}},
          {setxkbmap({"-layout", "fr"}),
           {{"Ctrl+Z", "z"},
            {"Ctrl+A", "a"},
            {"Ctrl+Q", "q"},
            {"A", "a"},
            {"1", "1"},
            {"Ctrl+1", "1"},
            {"Slash", "slash"},
            {"Period", "period"},
            {"BracketLeft", "bracketleft"}}}}},
        {"Dvorak, set while running",
         {{us, {{"Ctrl+Z", "z"}}}, {setxkbmap({"-layout", "us", "-variant", "dvorak"}), {{"Ctrl+Z", "z"}, {"Slash", "slash"}}}}},
        {"y and z swapped as xmodmap does, while running",
         {{us, {{"Ctrl+Z", "z"}}}, {remapped({{"y", "z"}, {"z", "y"}}), {{"Ctrl+Z", "z"}, {"Ctrl+Y", "y"}}}}},
        {"US and German, the German group locked",
         {{setxkbmap({"-layout", "us,de"}, 1), {{"Ctrl+Z", "z"}, {"Ctrl+A", "a"}, {"Ctrl+Y", "y"}, {"Slash", "slash"}}}}},
        {"US and French, the French group locked",
         {{setxkbmap({"-layout", "us,fr"}, 1), {{"Ctrl+Z", "z"}, {"Ctrl+A", "a"}, {"Ctrl+Q", "q"}, {"1", "1"}}}}},
        {"US and German, switched to German while running",
         {{setxkbmap({"-layout", "us,de"}), {{"Ctrl+Z", "z"}, {"Ctrl+Y", "y"}}},
          {groupLocked(1), {{"Ctrl+Z", "z"}, {"Ctrl+Y", "y"}}},
          {groupLocked(0), {{"Ctrl+Z", "z"}}}}},
        // Latin keys that the Russian group lacks are lent a spare key code;
        // a new keymap takes it back, and the letter is then found on its key.
        {"US and Russian, the Russian group locked, then German",
         {{setxkbmap({"-layout", "us,ru"}, 1),
           {{"A", "a"}, {"Period", "period"}, {"BracketLeft", "bracketleft"}, {"Ctrl+Z", "z"}, {"Alt+A", "a"}}},
          {setxkbmap({"-layout", "de"}), {{"A", "a"}, {"Ctrl+Z", "z"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.phases.front().layout);
        if (HasFatalFailure()) return;
        for (std::size_t i = 0; i < c.phases.size(); ++i) {
            SCOPED_TRACE("phase " + std::to_string(i + 1));
            if (i > 0) {
                apply(c.phases[i].layout, *session->client);
                if (HasFatalFailure()) return;
            }
            for (const auto& typed : c.phases[i].keys) expectTyped(typed);
        }
    }
}

// Started on the US layout, where every key name has its own key (or a
// spare one): each one arrives as its symbol.
TEST_F(X11KeyboardLayouts, OnTheUsLayoutEveryKeyNameArrivesAsItsSymbol) {
    start(setxkbmap({"-layout", "us"}));
    if (HasFatalFailure()) return;
    for (const auto& [name, key] : KeyNames::keys()) {
        const auto symbol = key.keyCode() ? platform::X11KeySymbols::forKeyCode(*key.keyCode())
                                          : platform::X11KeySymbols::forMediaKey(rawValue(*key.mediaKey()));
        ASSERT_TRUE(symbol) << name;
        const std::string symbolName = X11TestClient::name(*symbol);
        expectTyped(Typed{name.c_str(), symbolName.c_str()});
    }
}

}  // namespace
}  // namespace kestrilo
