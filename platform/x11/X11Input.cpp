/*
 * Turns portable input events into fake X11 input through the XTest extension. A posted event goes
 * through a switch on its type to a shared Poster, which translates key symbols into key codes for
 * the current layout, or button numbers into physical buttons, and remembers what it holds down.
 * Symbols the layout cannot type are lent a blank key code, which a timer takes back later. A
 * mutex guards the connection and these records, because posting threads and timer callbacks both
 * use them. A second shared state, with its own mutex, links this input to the taps it creates.
 */
#include "platform/x11/X11Input.h"

#include <X11/Xlib.h>
// XKB's declarations take Xlib's types.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/AuxiliaryKeyEvent.h"
#include "platform/runtime/Timer.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11KeyboardMap.h"
#include "platform/x11/X11KeySymbols.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

std::uint64_t nanos(Instant t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); }

}  // namespace

// Owns the connection and everything pressed through it. It must live in a shared_ptr, as holdOn
// hands weak_from_this to its timers. giveBack and releaseAll take the mutex themselves; the other
// methods that touch the records expect the caller to hold it, and since it is not recursive, they
// must not call those two.
struct X11Input::Poster : std::enable_shared_from_this<X11Input::Poster> {
    std::mutex mutex;
    xlib::DisplayPtr display;
    std::shared_ptr<X11InputShared> shared;
    std::shared_ptr<RunLoop> service;
    std::shared_ptr<Clock> clock;

    // The keyboard as the server maps it, read again after every change the
    // server reports, and the group that was active at the last key press.
    std::optional<X11KeyboardMap> keyboard;
    // Starts true so that the first key press reads the mapping; set again by every reported
    // change and by this program's own remapping.
    bool mappingStale = true;
    unsigned group = 0;

    std::vector<KeyCode> keysDown;     // in the order they went down
    // A release erases the physical number, so the list says which buttons releaseAll still has to
    // let go.
    std::vector<unsigned> buttonsDown;  // physical X buttons
    // A key pressed for a symbol, with the level keys pressed for it alone.
    struct Held {
        KeySym symbol;
        KeyCode code;
        // Only the keys this press itself put down; one that was already down is left out, so the
        // release of this press does not lift it.
        std::vector<KeyCode> levelKeys;
    };
    std::vector<Held> held;
    // A blank key code that carries `symbol` for now; the timer takes it back once the key has
    // been out of use for a while.
    struct Borrowed {
        KeySym symbol;
        KeyCode code;
        std::shared_ptr<Timer> timer;
    };
    std::vector<Borrowed> borrowed;

    Display* d() const { return display.get(); }

    // Brings the group and the mapping up to date before a press. Asking the
    // server for its state also brings in every change it reported before
    // (a layout set with setxkbmap or the desktop's menu: XKB's new-keyboard
    // event; a key remapped with xmodmap: XKB's map event), so nothing is
    // missed that happened before this press.
    void refresh() {
        XkbStateRec state{};
        // If the query fails, the group of the last successful one stays in use.
        if (XkbGetState(d(), XkbUseCoreKbd, &state) == Success) group = state.group;
        // The count covers events already received, so XNextEvent always has one to return and
        // cannot block here.
        while (XEventsQueued(d(), QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(d(), &event);
            // A core mapping event also has to refresh the tables Xlib caches for itself.
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            // Only mapping events are selected on this connection.
            mappingStale = true;
        }
        if (!mappingStale) return;
        keyboard = X11KeyboardMap::read(d());
        mappingStale = false;
        // A new keymap replaced the keys lent before: they are the keymap's now.
        std::erase_if(borrowed, [&](const Borrowed& b) {
            // A code that still carries just its lent symbol stays on the list. Our own remapping
            // also sets mappingStale, so the next press comes through here and must not forget the
            // key it has just lent.
            if (keyboard && keyboard->carriesOnly(b.code, b.symbol)) return false;
            if (b.timer) b.timer->invalidate();
            return true;
        });
    }

    // Lent keys come first and need no level keys. Otherwise the layout is searched in the active
    // group; an empty result means no key can type the symbol.
    std::optional<X11KeyboardMap::Stroke> strokeOf(KeySym symbol) {
        for (const auto& b : borrowed) {
            if (b.symbol == symbol) return X11KeyboardMap::Stroke{b.code, {}};
        }
        if (!keyboard) return std::nullopt;
        return keyboard->find(static_cast<std::uint32_t>(symbol), group);
    }

    // Needs `keyboard` to hold a value. The borrowed list is checked too, because the cached
    // mapping may still show a code as blank after it was lent.
    bool spare(int code) const {
        if (!keyboard->blank(code)) return false;
        if (isDown(static_cast<KeyCode>(code))) return false;
        return std::none_of(borrowed.begin(), borrowed.end(), [&](const Borrowed& b) { return b.code == code; });
    }

    // Puts `symbol` on a key code that carries nothing, until a while after
    // its last use. The key has one group, so it types `symbol` in any group.
    KeyCode borrow(KeySym symbol) {
        for (auto& b : borrowed) {
            if (b.symbol != symbol) continue;
            holdOn(b);
            return b.code;
        }
        if (!keyboard) return 0;
        for (int code = keyboard->maxCode(); code >= keyboard->minCode(); --code) {
            if (!spare(code)) continue;
            KeySym both[2] = {symbol, symbol};
            XChangeKeyboardMapping(d(), code, 2, both, 1);
            mappingStale = true;
            // The entry goes into the vector before holdOn, so that the timer is stored in the
            // element that stays there.
            borrowed.push_back(Borrowed{symbol, static_cast<KeyCode>(code), nullptr});
            holdOn(borrowed.back());
            return static_cast<KeyCode>(code);
        }
        // Zero means that no code was free; X key codes start at 8, so it cannot be mistaken for a
        // real one.
        return 0;
    }

    // Starts the waiting time anew. The timer captures the symbol rather than a reference, because
    // the vector may move its elements, and a weak pointer, so that a pending timer does not keep
    // the connection alive.
    void holdOn(Borrowed& b) {
        if (b.timer) b.timer->invalidate();
        b.timer = service->addTimer(clock->now() + borrowedKeyHold, [weak = weak_from_this(), symbol = b.symbol] {
            if (auto self = weak.lock()) self->giveBack(symbol);
        });
    }

    void giveBack(KeySym symbol) {
        std::lock_guard lock(mutex);
        if (xlib::lost(d())) return;
        auto it = std::find_if(borrowed.begin(), borrowed.end(), [&](const Borrowed& b) { return b.symbol == symbol; });
        // The entry may be gone already, dropped by refresh after a new keymap or by releaseAll.
        if (it == borrowed.end()) return;
        if (isDown(it->code)) {
            holdOn(*it);  // still held: given back after its release
            return;
        }
        restore(*it);
        borrowed.erase(it);
        XSync(d(), False);
    }

    // Blanks the key code but leaves the entry in the list, since releaseAll calls this while
    // looping over it; the caller removes the entry.
    void restore(const Borrowed& b) {
        if (b.timer) b.timer->invalidate();
        KeySym nothing[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d(), b.code, 2, nothing, 1);
        mappingStale = true;
    }

    // Every fake key goes through here or releaseAll, which keeps keysDown in step with what was
    // sent. Requests are only buffered: post flushes them.
    void key(KeyCode code, bool down) {
        XTestFakeKeyEvent(d(), code, down ? True : False, CurrentTime);
        if (down) {
            keysDown.push_back(code);
        } else {
            std::erase(keysDown, code);
        }
    }

    bool isDown(KeyCode code) const { return std::find(keysDown.begin(), keysDown.end(), code) != keysDown.end(); }

    // Resolves each modifier flag to a key code in the current group. A modifier that no key
    // carries is left out, and the rest of the combination still goes ahead.
    std::vector<KeyCode> modifierCodes(std::uint64_t flags) {
        std::vector<KeyCode> codes;
        for (KeySym symbol : X11KeySymbols::forModifiers(flags)) {
            if (auto stroke = strokeOf(symbol)) codes.push_back(stroke->key);
        }
        return codes;
    }

    void keyDown(KeySym symbol, std::uint64_t flags) {
        // Has to come before any lookup, or the codes could belong to the previous layout.
        refresh();
        const auto modifiers = modifierCodes(flags);
        auto stroke = strokeOf(symbol);
        // No key types it in this group (a Latin letter while Cyrillic is
        // active), or its level needs a modifier no key sets: a spare key
        // code carries it for the moment.
        if (!stroke) {
            if (const KeyCode lent = borrow(symbol)) stroke = X11KeyboardMap::Stroke{lent, {}};
        }
        // Returning before anything is sent means that a symbol without a key leaves no modifier
        // held down.
        if (!stroke) return;
        // An earlier combination whose release never came lets go first.
        std::vector<KeyCode> stale;
        // Everything down that is not a wanted modifier counts as stale. With Ctrl and C still
        // down, a press of Ctrl+V releases C, keeps Ctrl and then presses V. A repeated press of
        // the same key lets it go first in the same way.
        for (KeyCode code : keysDown) {
            if (std::find(modifiers.begin(), modifiers.end(), code) == modifiers.end()) stale.push_back(code);
        }
        for (auto it = stale.rbegin(); it != stale.rend(); ++it) key(*it, false);
        // The old records name keys that have just been released; kept, they could make a later
        // keyUp lift keys of the new combination.
        if (!stale.empty()) held.clear();
        for (KeyCode code : modifiers) {
            if (!isDown(code)) key(code, true);
        }
        // The level's modifiers join the combination's own: Shift for "1" on
        // a French keyboard, the third-level key for "[" on a German one.
        Held press{symbol, stroke->key, {}};
        for (KeyCode code : stroke->levelKeys) {
            if (isDown(code)) continue;
            key(code, true);
            press.levelKeys.push_back(code);
        }
        // The main key goes last, when its modifiers are already down, so the application sees the
        // intended character.
        key(stroke->key, true);
        held.push_back(std::move(press));
    }

    // Releases in the opposite order of the press: main key, its level keys, then modifiers. The
    // main key's code comes from the record of the press, so a layout change in between cannot
    // release the wrong one. There is no refresh, so modifiers are looked up in the mapping and
    // group cached at the last press.
    void keyUp(KeySym symbol, std::uint64_t flags) {
        auto pressed = std::find_if(held.rbegin(), held.rend(), [&](const Held& h) { return h.symbol == symbol; });
        KeyCode main = 0;
        if (pressed != held.rend()) {
            main = pressed->code;
            if (isDown(main)) key(main, false);
            for (auto it = pressed->levelKeys.rbegin(); it != pressed->levelKeys.rend(); ++it) {
                if (isDown(*it)) key(*it, false);
            }
            // base() of a reverse iterator points one element further on, so stepping once first
            // gives the element that was found.
            held.erase(std::next(pressed).base());
        }
        auto modifiers = modifierCodes(flags);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            if (isDown(*it)) key(*it, false);
        }
        // The waiting time counts from the release. If nothing was found, `main` is 0 and matches
        // no lent key.
        for (auto& b : borrowed) {
            if (b.code == main) holdOn(b);
        }
    }

    // The physical button whose logical number is `logical` (a swapped,
    // left-handed mapping clicks what the user sees as that button).
    unsigned physicalButton(unsigned logical) const {
        unsigned char map[256];
        const int count = XGetPointerMapping(d(), map, sizeof(map));
        // The map is indexed by physical button minus one. With the left-handed map 3, 2, 1,
        // logical button 1 is found at index 2, so physical button 3 is pressed.
        for (int i = 0; i < count; ++i) {
            if (map[i] == logical) return static_cast<unsigned>(i + 1);
        }
        return logical;
    }

    void button(unsigned logical, bool down, std::int64_t userData) {
        const unsigned physical = physicalButton(logical);
        if (down && userData != 0 && (logical == 8 || logical == 9)) {
            // The press is registered before it is sent, because the tap listens on a connection
            // of its own and could otherwise meet the press first. Lock order is the poster's
            // mutex, then the shared one.
            std::lock_guard guard(shared->mutex);
            if (shared->grabs > 0) shared->ownPresses[logical].push_back(userData);
        }
        XTestFakeButtonEvent(d(), physical, down ? True : False, CurrentTime);
        if (down) {
            buttonsDown.push_back(physical);
        } else {
            std::erase(buttonsDown, physical);
        }
    }

    // Can be called repeatedly, since each list is emptied. Keys are released before lent codes
    // are blanked, so that no code loses its symbol while still down. The final XSync waits until
    // the server has handled it all, which matters when the connection closes next.
    void releaseAll() {
        std::lock_guard lock(mutex);
        if (xlib::lost(d())) return;
        for (auto it = keysDown.rbegin(); it != keysDown.rend(); ++it)
            XTestFakeKeyEvent(d(), *it, False, CurrentTime);
        keysDown.clear();
        held.clear();
        for (unsigned b : buttonsDown) XTestFakeButtonEvent(d(), b, False, CurrentTime);
        buttonsDown.clear();
        for (const auto& b : borrowed) restore(b);
        borrowed.clear();
        XSync(d(), False);
    }
};

std::expected<std::unique_ptr<X11Input>, Error> X11Input::open(const std::string& display,
                                                              std::shared_ptr<RunLoop> service,
                                                              std::shared_ptr<Clock> clock) {
    auto poster = std::make_shared<Poster>();
    poster->display = xlib::open(display);
    if (!poster->display) return fail("x11 input: cannot open the display " + display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(poster->d(), &event, &error, &major, &minor))
        return fail("x11 input: the X server has no XTest extension");
    // The version variables are passed in as well as out: they must hold the version of the XKB
    // headers at the call.
    int xkbOpcode = 0, xkbEvent = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (!XkbQueryExtension(poster->d(), &xkbOpcode, &xkbEvent, &xkbError, &xkbMajor, &xkbMinor))
        return fail("x11 input: the X server has no XKB extension");
    // The keyboard's mapping is followed through XKB's reports: a client of
    // XKB (as every Xlib client is) gets no core MappingNotify for a new
    // layout.
    XkbSelectEvents(poster->d(), XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    // One object for the poster and every tap of this input, which is how a tap recognises posted
    // presses and learns that the cursor is detached.
    auto shared = std::make_shared<X11InputShared>();
    poster->shared = shared;
    poster->service = std::move(service);
    // A null clock selects the system clock.
    poster->clock = clock ? std::move(clock) : systemClock();
    return std::unique_ptr<X11Input>(new X11Input(display, std::move(shared), std::move(poster)));
}

X11Input::X11Input(std::string display, std::shared_ptr<X11InputShared> shared, std::shared_ptr<Poster> poster)
    : display_(std::move(display)), shared_(std::move(shared)), poster_(std::move(poster)) {}

X11Input::~X11Input() { releaseAll(); }

// Location and placement are ignored. The tap opens its own connection from the display name and
// shares this input's state, service loop and clock.
std::expected<std::unique_ptr<EventTap>, Error> X11Input::createTap(EventTap::Location, EventTap::Placement,
                                                                    EventTap::Options options, EventMask mask,
                                                                    EventTap::Callback callback) {
    auto tap = X11EventTap::create(display_, shared_, poster_->service, poster_->clock, mask, options,
                                   std::move(callback));
    if (!tap) return std::unexpected(tap.error());
    return std::unique_ptr<EventTap>(std::move(*tap));
}

std::optional<EventSource> X11Input::createEventSource(EventSource::State state) { return EventSource{state, 0}; }

// Asks the server for the cursor's place and locks the poster's mutex to do so; it must not be
// called with that mutex held.
std::optional<InputEvent> X11Input::createEvent(const EventSource* source) {
    InputEvent event(InputEventType::null);
    event.location = cursorPosition();
    event.timestamp = nanos(poster_->clock->now());
    if (source) {
        event.setField(EventField::eventSourceStateID, static_cast<std::int64_t>(source->state));
        event.setField(EventField::eventSourceUserData, source->userData);
    }
    return event;
}

std::optional<InputEvent> X11Input::createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                                        KeyDirection direction) {
    // Keys go to the focus, wherever the cursor is: no round trip for its place.
    std::optional<InputEvent> event(std::in_place, InputEventType::null);
    event->timestamp = nanos(poster_->clock->now());
    if (source) {
        event->setField(EventField::eventSourceStateID, static_cast<std::int64_t>(source->state));
        event->setField(EventField::eventSourceUserData, source->userData);
    }
    event->type = direction == KeyDirection::down ? InputEventType::keyDown : InputEventType::keyUp;
    event->setField(EventField::keyboardEventKeycode, keyCode);
    return event;
}

std::optional<InputEvent> X11Input::createMouseEvent(const EventSource* source, InputEventType type, Point location,
                                                     std::uint32_t button) {
    auto event = createEvent(source);
    event->type = type;
    // Replaces the cursor position that createEvent filled in with the caller's.
    event->location = location;
    event->setField(EventField::mouseEventButtonNumber, button);
    return event;
}

std::optional<InputEvent> X11Input::createSystemDefinedEvent(const SystemDefinedSpec& spec) {
    return spec.event();
}

// Sends keys, media keys and buttons; other types are dropped. An event's location is not used: a
// button acts where the pointer is.
void X11Input::post(EventTap::Location, InputEvent event) {
    auto& p = *poster_;
    std::lock_guard lock(p.mutex);
    if (xlib::lost(p.d())) return;
    const auto logicalButton = [&](std::uint32_t number) -> unsigned {
        switch (number) {
            case 0: return 1;
            case 1: return 3;
            case 2: return 2;
            // X counts the middle button as 2 and the right one as 3, and uses 4 to 7 for
            // scrolling, so the extra buttons start at 8.
            default: return number + 5;  // 3 back is 8, 4 forward is 9
        }
    };
    switch (event.type) {
        case InputEventType::keyDown:
        case InputEventType::keyUp: {
            const auto symbol =
                X11KeySymbols::forKeyCode(static_cast<std::uint16_t>(event.field(EventField::keyboardEventKeycode)));
            if (!symbol) return;
            if (event.type == InputEventType::keyDown) {
                p.keyDown(*symbol, event.flags);
            } else {
                p.keyUp(*symbol, event.flags);
            }
            break;
        }
        case InputEventType::systemDefined: {
            if (!event.systemDefined || event.systemDefined->subtype != AuxiliaryKeyEvent::subtype) return;
            const std::int64_t data1 = event.systemDefined->data1;
            const auto symbol = X11KeySymbols::forMediaKey(AuxiliaryKeyEvent::key(data1));
            if (!symbol) return;
            // The flags also carry the state byte; only the modifier flags press keys.
            const auto state = AuxiliaryKeyEvent::state(data1);
            if (state == AuxiliaryKeyEvent::State::down) {
                p.keyDown(*symbol, event.flags);
            } else if (state == AuxiliaryKeyEvent::State::up) {
                p.keyUp(*symbol, event.flags);
            }
            break;
        }
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp: {
            const bool down = event.type == InputEventType::leftMouseDown ||
                              event.type == InputEventType::rightMouseDown ||
                              event.type == InputEventType::otherMouseDown;
            std::uint32_t number = static_cast<std::uint32_t>(event.field(EventField::mouseEventButtonNumber));
            // For left and right events the type decides, whatever the number field says.
            if (event.type == InputEventType::leftMouseDown || event.type == InputEventType::leftMouseUp) number = 0;
            if (event.type == InputEventType::rightMouseDown || event.type == InputEventType::rightMouseUp) number = 1;
            p.button(logicalButton(number), down, event.field(EventField::eventSourceUserData));
            break;
        }
        default:
            return;
    }
    // Xlib buffers requests, so without a flush the input could sit there until some later call.
    // This does not wait for the server; sync does.
    XFlush(p.d());
}

bool X11Input::associateMouseAndCursor(CursorAssociation association) {
    const bool detach = association == CursorAssociation::detached;
    // Read before the shared mutex is taken: cursorPosition locks the poster's mutex, and button
    // takes the two in the order poster, shared. The reverse order here could deadlock.
    const Point at = detach ? cursorPosition() : Point{};
    std::lock_guard guard(shared_->mutex);
    shared_->detached = detach;
    if (detach) shared_->frozenAt = at;
    return true;
}

// Yields (0, 0) when the connection is lost or the pointer is on another screen, which callers
// cannot tell from a real corner position.
Point X11Input::cursorPosition() const {
    auto& p = *poster_;
    std::lock_guard lock(p.mutex);
    if (xlib::lost(p.d())) return Point{};
    Window root = None, child = None;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int buttons = 0;
    if (!XQueryPointer(p.d(), DefaultRootWindow(p.d()), &root, &child, &rootX, &rootY, &x, &y, &buttons))
        return Point{};
    return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11Input::releaseAll() { poster_->releaseAll(); }

// Returns once the server has processed everything posted so far.
void X11Input::sync() {
    std::lock_guard lock(poster_->mutex);
    if (!xlib::lost(poster_->d())) XSync(poster_->d(), False);
}

bool X11Input::cursorDetached() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->detached;
}

}  // namespace kestrilo::platform
