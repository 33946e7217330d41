/*
 * Checks the parsing of key combinations from text, their canonical spelling, the event flags they
 * produce and the translation of Windows shortcuts. A text is split at its plus signs into
 * modifiers and one key, and the key is looked up in the tables of KeyNames, which have tests of
 * their own here. Parsing and canonical are tied together: canonical text of a valid combination
 * must parse to the same combination.
 */
#include "core/model/KeyCombo.h"

#include <gtest/gtest.h>

#include "core/model/KeyNames.h"

namespace kestrilo {
namespace {

using namespace event_flags;
using Key = KeyCombo::Key;

struct ComboCase {
    std::string text;
    // Without a value the text is invalid, and canonical must return it unchanged.
    std::optional<KeyCombo> parsed;
    std::string canonical;   // canonical(text)
    EventFlags flags = 0;    // eventFlags of the parsed combination
};

// Builds the expected value from a bare key code, so that the table does not lean on the name
// lookup it is testing.
KeyCombo combo(EventFlags m, std::uint16_t code) { return KeyCombo{m, Key::code(code)}; }
KeyCombo media(EventFlags m, MediaKey k) { return KeyCombo{m, Key::media(k)}; }

TEST(KeyCombo, GrammarTable) {
    // Modifiers may come in any order or twice, even after the key, and are written in one fixed
    // order: "A+Ctrl" gives "Ctrl+A", "Option+Cmd+I" gives "Alt+Win+I". The key keeps the spelling
    // it was typed with. PrintScreen and F13 share code 105 yet keep their own names. Blanks
    // around a part are dropped, but a line break makes the text invalid.
    const ComboCase cases[] = {
        {"Cmd+Shift+2", combo(command | shift, 19), "Shift+Win+2", command | shift},
        {"cmd + SHIFT + 2", combo(command | shift, 19), "Shift+Win+2", command | shift},
        {"cmd+shift+4", combo(command | shift, 21), "Shift+Win+4", command | shift},
        {"Option+Cmd+I", combo(option | command, 34), "Alt+Win+I", option | command},
        {"control + a", combo(control, 0), "Ctrl+a", control},
        {"A+Ctrl", combo(control, 0), "Ctrl+A", control},
        {"Ctrl+Control+A", combo(control, 0), "Ctrl+A", control},
        {"Ctrl+Up", combo(control, 126), "Ctrl+Up", control | secondaryFunction | numericPad},
        {"Cmd+F5", combo(command, 96), "Win+F5", command | secondaryFunction},
        {"Cmd+C", combo(command, 8), "Win+C", command},
        {"Shift+Delete", combo(shift, 117), "Shift+Delete", shift | secondaryFunction},
        {"PrintScreen", combo(0, 105), "PrintScreen", secondaryFunction},
        {"F13", combo(0, 105), "F13", secondaryFunction},
        {"VolumeUp", media(0, MediaKey::soundUp), "VolumeUp", 0},
        {"Shift+mute", media(shift, MediaKey::mute), "Shift+mute", shift},
        {"Alt+MediaPrevious", media(option, MediaKey::previous), "Alt+MediaPrevious", option},
        {"\xC2\xA0" "Ctrl\t+ Tab", combo(control, 48), "Ctrl+Tab", control},
        // Invalid texts: nothing parses and canonical gives them back.
        {"Ctrl", std::nullopt, "Ctrl"},
        {"Ctrl+", std::nullopt, "Ctrl+"},
        {"Ctrl++A", std::nullopt, "Ctrl++A"},
        {"+A", std::nullopt, "+A"},
        {"A+B", std::nullopt, "A+B"},
        {"Ctrl+Foo", std::nullopt, "Ctrl+Foo"},
        {"Hyper+K", std::nullopt, "Hyper+K"},
        {"   ", std::nullopt, "   "},
        {"", std::nullopt, ""},
        {"Ctrl+A\n", std::nullopt, "Ctrl+A\n"},
        {"Ctrl+NumpadPlus", std::nullopt, "Ctrl+NumpadPlus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = KeyCombo::parse(c.text);
        EXPECT_EQ(parsed, c.parsed);
        EXPECT_EQ(KeyCombo::canonical(c.text), c.canonical);
        if (!parsed) continue;
        // The flags can hold more than the modifiers: F5 adds secondaryFunction, Up adds
        // numericPad as well, and the media keys add nothing.
        EXPECT_EQ(parsed->eventFlags(), c.flags);
        EXPECT_EQ(KeyCombo::parse(c.canonical), parsed) << "canonical text must parse back";
    }
    EXPECT_EQ(KeyCombo::parse(std::nullopt), std::nullopt);
}

TEST(KeyCombo, FromWindowsTable) {
    // Ctrl turns into command, which is written as Win, so "Ctrl+Shift+S" gives "Shift+Win+S",
    // while Alt and Shift stay. A text that already names Win, Cmd or Command has no translation.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Ctrl+Shift+S", "Shift+Win+S"},
        {"ctrl+c", "Win+c"},
        {"Alt+F4", "Alt+F4"},
        {" Control + Alt + Delete ", "Alt+Win+Delete"},
        {"Win+D", std::nullopt},
        {"Command+C", std::nullopt},
        {"Ctrl+Cmd+C", std::nullopt},
        {"Ctrl", std::nullopt},
        {"Ctrl++C", std::nullopt},
        {"Hyper+K", std::nullopt},
    };
    for (const auto& [windows, here] : cases) EXPECT_EQ(KeyCombo::fromWindows(windows), here) << windows;
}

TEST(KeyNames, Tables) {
    // The counts are exact, so adding or removing a name in a table means changing them here.
    EXPECT_EQ(KeyNames::keys().size(), 100u);
    EXPECT_EQ(KeyNames::modifiers().size(), 9u);
    EXPECT_EQ(KeyNames::functionKeys().size(), 30u);
    EXPECT_EQ(KeyNames::arrowKeys().size(), 4u);
    EXPECT_EQ(KeyNames::key("  escape "), Key::code(53));
    EXPECT_EQ(KeyNames::key("ESC"), KeyNames::key("Escape"));
    EXPECT_EQ(KeyNames::key("Enter"), KeyNames::key("return"));
    EXPECT_EQ(KeyNames::key("ScrollLock"), Key::code(107));
    EXPECT_EQ(KeyNames::key("MediaNextTrack"), Key::media(MediaKey::next));
    EXPECT_EQ(KeyNames::key("Plus"), std::nullopt);
    // Code 0 is the key A, a real key and not a mark for none, and it must differ from a media
    // key.
    EXPECT_NE(Key::code(0), Key::media(MediaKey::soundUp));
}

TEST(MediaKey, RawValues) {
    EXPECT_EQ(mediaKey(16), MediaKey::play);
    EXPECT_EQ(mediaKey(2), std::nullopt);
    EXPECT_EQ(rawValue(MediaKey::previous), 18);
}

}  // namespace
}  // namespace kestrilo
