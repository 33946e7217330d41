#pragma once
// A parsed key combination: modifier flags plus one key (a virtual key code
// or a media key), and its text forms. Text: modifier names and exactly one
// key name joined by "+", in any order and letter case ("Cmd+Shift+2").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model/EventFlags.h"
#include "core/model/MediaKey.h"

namespace kestrilo {

struct KeyCombo {
    class Key {
    public:
        static Key code(std::uint16_t virtualKey) { return Key(virtualKey); }
        static Key media(MediaKey key) { return Key(key); }
        [[nodiscard]] std::optional<std::uint16_t> keyCode() const;
        [[nodiscard]] std::optional<MediaKey> mediaKey() const;
        friend bool operator==(const Key&, const Key&) = default;

    private:
        explicit Key(std::uint16_t c) : value_(c) {}
        explicit Key(MediaKey m) : value_(m) {}
        std::variant<std::uint16_t, MediaKey> value_;
    };

    EventFlags modifiers = 0;  // a union of control, shift, option and command
    Key key;

    // Nothing for an absent or invalid text.
    static std::optional<KeyCombo> parse(std::optional<std::string_view> text);
    // The form written into sync documents: modifiers as Ctrl, Alt, Shift,
    // Win in that order, then the key as the user wrote it. A text that does
    // not parse comes back unchanged.
    static std::string canonical(std::string_view text);
    // A combination written on a Windows computer, as the canonical text for
    // this one (Control becomes Command); nothing when the Windows key is in it
    // or the result does not parse.
    static std::optional<std::string> fromWindows(std::string_view text);

    // The flags to set on the posted key events.
    [[nodiscard]] EventFlags eventFlags() const;

    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

}  // namespace kestrilo
