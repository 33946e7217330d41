/*
 * Turns the text of a key combination into modifier flags plus one key, and back into one agreed
 * spelling. Parsing decides what is valid, and both text conversions rely on it before they return
 * a rewritten text. Names are looked up in the KeyNames tables, which also decide the extra flags
 * put on posted events.
 */
#include "core/model/KeyCombo.h"

#include <array>
#include <vector>

#include "core/model/KeyNames.h"
#include "core/text/Text.h"

namespace kestrilo {

std::optional<std::uint16_t> KeyCombo::Key::keyCode() const {
    if (const auto* c = std::get_if<std::uint16_t>(&value_)) return *c;
    return std::nullopt;
}

std::optional<MediaKey> KeyCombo::Key::mediaKey() const {
    if (const auto* m = std::get_if<MediaKey>(&value_)) return *m;
    return std::nullopt;
}

std::optional<KeyCombo> KeyCombo::parse(std::optional<std::string_view> maybeText) {
    if (!maybeText) return std::nullopt;
    const std::string_view source = *maybeText;
    if (text::trimmed(source, text::Whitespace::Blanks).empty()) return std::nullopt;
    EventFlags modifiers = 0;
    std::optional<Key> key;
    // Empty pieces are kept so that a stray plus is refused: "Ctrl++C" yields an empty middle
    // piece and no combination.
    for (std::string_view raw : text::split(source, "+", text::EmptyPieces::Keep)) {
        const std::string_view piece = text::trimmed(raw, text::Whitespace::Blanks);
        if (piece.empty()) return std::nullopt;
        if (auto flag = KeyNames::modifier(piece)) {
            // Flags are joined by OR, so a repeated modifier, or two names for the same one, does
            // no harm.
            modifiers |= *flag;
            continue;
        }
        if (key) return std::nullopt;  // a second key
        key = KeyNames::key(piece);
        if (!key) return std::nullopt;
    }
    if (!key) return std::nullopt;
    return KeyCombo{modifiers, *key};
}

std::string KeyCombo::canonical(std::string_view source) {
    const auto combo = parse(source);
    if (!combo) return std::string(source);
    std::string_view keyPiece;
    // Parsing has already proved that exactly one piece is not a modifier, so the first such piece
    // is the key. Its spelling is kept: " shift + ctrl + a" becomes "Ctrl+Shift+a", and "Return"
    // is not turned into "Enter".
    for (std::string_view raw : text::split(source, "+", text::EmptyPieces::Drop)) {
        const std::string_view piece = text::trimmed(raw, text::Whitespace::Blanks);
        if (!KeyNames::modifier(piece)) {
            keyPiece = piece;
            break;
        }
    }
    static constexpr std::array<std::pair<EventFlags, std::string_view>, 4> kOrder = {{
        {event_flags::control, "Ctrl"},
        {event_flags::option, "Alt"},
        {event_flags::shift, "Shift"},
        {event_flags::command, "Win"},
    }};
    std::string out;
    for (const auto& [flag, name] : kOrder) {
        if (combo->modifiers & flag) {
            out += name;
            out += '+';
        }
    }
    out += keyPiece;
    return out;
}

std::optional<std::string> KeyCombo::fromWindows(std::string_view source) {
    std::string joined;
    bool first = true;
    for (std::string_view raw : text::split(source, "+", text::EmptyPieces::Keep)) {
        const std::string_view piece = text::trimmed(raw, text::Whitespace::Blanks);
        const std::string lower = text::lowercased(piece);
        // The plus is tied to position and not to whether the text is still empty, so a leading
        // empty piece survives and the parse below refuses it.
        if (!first) joined += '+';
        first = false;
        // The Windows key has no counterpart here; Control is this computer's Command.
        if (lower == "win" || lower == "cmd" || lower == "command") return std::nullopt;
        if (lower == "ctrl" || lower == "control")
            joined += "Win";
        else
            joined += piece;
    }
    if (!parse(joined)) return std::nullopt;
    // Canonical order is applied after the swap: "Ctrl+Shift+C" becomes "Win+Shift+C" and then
    // "Shift+Win+C".
    return canonical(joined);
}

EventFlags KeyCombo::eventFlags() const {
    auto code = key.keyCode();
    if (!code) return modifiers;
    // An arrow is in both sets and gets both flags: Shift+Left gives 0x20000 | 0x800000 | 0x200000
    // = 0xA20000.
    EventFlags flags = modifiers;
    if (KeyNames::functionKeys().contains(*code)) flags |= event_flags::secondaryFunction;
    if (KeyNames::arrowKeys().contains(*code)) flags |= event_flags::numericPad;
    return flags;
}

}  // namespace kestrilo
