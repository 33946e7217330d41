/*
 * Takes a snapshot of the server's XKB map and answers questions about it without further
 * requests. The central search walks every key code, resolves the keyboard group to one the key
 * has, and looks for a level that carries the symbol. It then turns the modifiers that select this
 * level into keys that can be held down. The snapshot is owned by the object and not changed by
 * its queries.
 */
#include "platform/x11/X11KeyboardMap.h"

#include <X11/Xlib.h>
// XKB's declarations take Xlib's types.
#include <X11/XKBlib.h>

#include <bit>

namespace kestrilo::platform {

namespace {

constexpr unsigned kMapParts =
    XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask | XkbVirtualModsMask;

}  // namespace

// With True as the last argument XKB frees all the parts and the description itself, so nothing
// else may free them.
void X11KeyboardMap::Free::operator()(_XkbDesc* xkb) const { XkbFreeKeyboard(xkb, 0, True); }

X11KeyboardMap::X11KeyboardMap(std::unique_ptr<_XkbDesc, Free> xkb) : xkb_(std::move(xkb)) {}
X11KeyboardMap::~X11KeyboardMap() = default;
// A moved-from map holds no description, and its queries would dereference null; only assign to it
// or destroy it.
X11KeyboardMap::X11KeyboardMap(X11KeyboardMap&&) noexcept = default;
X11KeyboardMap& X11KeyboardMap::operator=(X11KeyboardMap&&) noexcept = default;

std::optional<X11KeyboardMap> X11KeyboardMap::read(Display* display) {
    XkbDescPtr xkb = XkbGetMap(display, kMapParts, XkbUseCoreKbd);
    if (!xkb) return std::nullopt;
    // Ownership is taken before the checks, so that an incomplete map is freed on the early
    // return. The queries rely on these parts without testing them again.
    std::unique_ptr<_XkbDesc, Free> owned(xkb);
    if (!xkb->map || !xkb->server || !xkb->map->key_sym_map || !xkb->server->key_acts) return std::nullopt;
    return X11KeyboardMap(std::move(owned));
}

int X11KeyboardMap::minCode() const { return xkb_->min_key_code; }
int X11KeyboardMap::maxCode() const { return xkb_->max_key_code; }

std::optional<unsigned> X11KeyboardMap::groupOf(int code, unsigned group) const {
    const unsigned groups = XkbKeyNumGroups(xkb_.get(), code);
    if (groups == 0) return std::nullopt;
    if (group < groups) return group;
    // The key has fewer groups than the keyboard's group number. For a key with 2 groups and group
    // 2, clamping gives 1 and wrapping gives 2 % 2 = 0; a redirect to a group the key also lacks
    // falls back to 0.
    const unsigned info = XkbKeyGroupInfo(xkb_.get(), code);
    switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange: return groups - 1;
        case XkbRedirectIntoRange: {
            const unsigned to = XkbOutOfRangeGroupNumber(info);
            return to < groups ? to : 0;
        }
        default: return group % groups;
    }
}

unsigned X11KeyboardMap::levelOf(int code, unsigned keyGroup, unsigned modifiers) const {
    const XkbKeyTypePtr type = XkbKeyKeyType(xkb_.get(), code, keyGroup);
    // Modifiers the key's type doesn't use are dropped first, as they have no say in the level.
    // What is left must match an entry exactly; without a match the level is the first.
    const unsigned relevant = modifiers & type->mods.mask;
    for (int i = 0; i < type->map_count; ++i) {
        const auto& entry = type->map[i];
        if (entry.active && entry.mods.mask == relevant) return entry.level;
    }
    return 0;
}

std::uint8_t X11KeyboardMap::keySetting(unsigned bit, unsigned group) const {
    XkbDescPtr xkb = xkb_.get();
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        if (!XkbKeyHasActions(xkb, code)) continue;
        const auto keyGroup = groupOf(code, group);
        if (!keyGroup) continue;
        // Level 0, because the key is to be pressed with no other modifier down.
        const XkbAction* action = XkbKeyActionEntry(xkb, code, 0, *keyGroup);
        // Only a plain SetMods: a latch or a lock would outlive the press.
        if (!action || action->type != XkbSA_SetMods) continue;
        unsigned sets = 0;
        if (action->mods.flags & XkbSA_UseModMapMods) {
            sets = xkb->map->modmap ? xkb->map->modmap[code] : 0;
        } else {
            unsigned virtualToReal = 0;
            XkbVirtualModsToReal(xkb, static_cast<unsigned>(XkbModActionVMods(&action->mods)), &virtualToReal);
            sets = action->mods.real_mods | virtualToReal;
        }
        // An exact match is required: a key that sets a second modifier as well could select
        // another level. Returning 0 for no key is unambiguous, since X key codes start at 8.
        if (sets == bit) return static_cast<std::uint8_t>(code);
    }
    return 0;
}

std::optional<X11KeyboardMap::Stroke> X11KeyboardMap::find(std::uint32_t symbol, unsigned group) const {
    XkbDescPtr xkb = xkb_.get();
    std::optional<Stroke> best;
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const auto keyGroup = groupOf(code, group);
        if (!keyGroup) continue;
        const XkbKeyTypePtr type = XkbKeyKeyType(xkb, code, *keyGroup);
        for (unsigned level = 0; level < type->num_levels; ++level) {
            if (XkbKeySymEntry(xkb, code, level, *keyGroup) != symbol) continue;
            // The modifier sets that select this level: none for the first,
            // each of the type's entries that leads to it.
            std::vector<unsigned> choices;
            if (level == 0) choices.push_back(0);
            for (int i = 0; i < type->map_count; ++i) {
                const auto& entry = type->map[i];
                if (entry.active && entry.level == level) choices.push_back(entry.mods.mask);
            }
            for (unsigned modifiers : choices) {
                // Checked again through levelOf(), because an earlier entry with the same mask, or
                // an entry for no modifiers, may lead to another level.
                if (levelOf(code, *keyGroup, modifiers) != level) continue;
                // Only a choice with strictly fewer modifiers replaces the best one, so the lowest
                // key code wins a tie.
                if (best && std::popcount(modifiers) >= static_cast<int>(best->levelKeys.size())) continue;
                Stroke stroke{static_cast<std::uint8_t>(code), {}};
                // Each modifier bit needs a key of its own: 0x81 needs one for 0x01 and one for
                // 0x80. If the second has none, the loop stops with one key against two bits, and
                // the size check below drops the choice.
                for (unsigned bit = 1; bit <= modifiers; bit <<= 1) {
                    if (!(modifiers & bit)) continue;
                    const std::uint8_t key = keySetting(bit, group);
                    if (!key) break;
                    stroke.levelKeys.push_back(key);
                }
                if (static_cast<int>(stroke.levelKeys.size()) != std::popcount(modifiers)) continue;
                best = std::move(stroke);
                // No level keys at all can't be beaten, so the search ends here.
                if (best->levelKeys.empty()) return best;
            }
        }
    }
    return best;
}

bool X11KeyboardMap::carriesOnly(int code, std::uint32_t symbol) const {
    if (code < xkb_->min_key_code || code > xkb_->max_key_code) return false;
    const int count = XkbKeyNumSyms(xkb_.get(), code);
    if (count == 0) return false;
    // The symbols of all the key's groups and levels lie in one row, so a foreign symbol in any
    // group rules the key out.
    const KeySym* symbols = XkbKeySymsPtr(xkb_.get(), code);
    for (int i = 0; i < count; ++i) {
        if (symbols[i] != NoSymbol && symbols[i] != symbol) return false;
    }
    return true;
}

bool X11KeyboardMap::blank(int code) const {
    // A code outside the server's range isn't blank, so it is never taken for a spare one. Inside
    // the range, a key without symbols and one whose entries are all NoSymbol both count as blank.
    if (code < xkb_->min_key_code || code > xkb_->max_key_code) return false;
    const int count = XkbKeyNumSyms(xkb_.get(), code);
    const KeySym* symbols = XkbKeySymsPtr(xkb_.get(), code);
    for (int i = 0; i < count; ++i) {
        if (symbols[i] != NoSymbol) return false;
    }
    return true;
}

}  // namespace kestrilo::platform
