#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct _XDisplay;
struct _XkbDesc;

namespace kestrilo::platform {

// The core keyboard as the X server maps it at one moment (XKB: key types,
// symbols per group and level, key actions and the modifier map): which key,
// with which modifier keys held, types a key symbol in a group, and which key
// codes carry nothing. It does not follow the server: read it again when the
// server reports a change of the keyboard's mapping.
class X11KeyboardMap {
public:
    // What types a symbol: `key`, pressed while `levelKeys` are held (the
    // keys that select the symbol's level: Shift, the third-level key).
    struct Stroke {
        std::uint8_t key = 0;
        std::vector<std::uint8_t> levelKeys;
        bool operator==(const Stroke&) const = default;
    };

    // Nothing when the server has no XKB or gives no map.
    static std::optional<X11KeyboardMap> read(_XDisplay* display);

    ~X11KeyboardMap();
    X11KeyboardMap(X11KeyboardMap&&) noexcept;
    X11KeyboardMap& operator=(X11KeyboardMap&&) noexcept;

    // The key that types `symbol` while `group` is the keyboard's group,
    // needing the fewest level keys (the lowest key code among equals).
    // Nothing when no key types it in that group, or its level needs a
    // modifier that no key sets.
    [[nodiscard]] std::optional<Stroke> find(std::uint32_t symbol, unsigned group) const;
    // Whether `code` carries `symbol` and nothing else.
    [[nodiscard]] bool carriesOnly(int code, std::uint32_t symbol) const;
    // Whether `code` carries no symbol at all.
    [[nodiscard]] bool blank(int code) const;
    [[nodiscard]] int minCode() const;
    [[nodiscard]] int maxCode() const;

private:
    struct Free {
        void operator()(_XkbDesc* xkb) const;
    };
    explicit X11KeyboardMap(std::unique_ptr<_XkbDesc, Free> xkb);

    // The group of `code` that `group` selects, after the key's own rule for a
    // group it lacks (wrap, clamp or redirect); nothing for a key without symbols.
    [[nodiscard]] std::optional<unsigned> groupOf(int code, unsigned group) const;
    // The level of `code` in `keyGroup` while `modifiers` (real modifier bits) are down.
    [[nodiscard]] unsigned levelOf(int code, unsigned keyGroup, unsigned modifiers) const;
    // A key that, pressed alone, sets exactly the real modifier `bit` while
    // `group` is the keyboard's group; 0 when there is none.
    [[nodiscard]] std::uint8_t keySetting(unsigned bit, unsigned group) const;

    std::unique_ptr<_XkbDesc, Free> xkb_;
};

}  // namespace kestrilo::platform
