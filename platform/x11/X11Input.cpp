#include "platform/x11/X11Input.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/AuxiliaryKeyEvent.h"
#include "platform/runtime/Timer.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11KeySymbols.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

std::uint64_t nanos(Instant t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); }

}  // namespace

struct X11Input::Poster : std::enable_shared_from_this<X11Input::Poster> {
    std::mutex mutex;
    xlib::DisplayPtr display;
    std::shared_ptr<X11InputShared> shared;
    std::shared_ptr<RunLoop> service;
    std::shared_ptr<Clock> clock;

    // The keyboard mapping as the server has it, read again after every change.
    int minCode = 8, maxCode = 255, perCode = 0;
    std::vector<KeySym> mapping;
    bool mappingStale = true;

    std::vector<KeyCode> keysDown;     // in the order they went down
    std::vector<unsigned> buttonsDown;  // physical X buttons
    struct Borrowed {
        KeySym symbol;
        KeyCode code;
        std::shared_ptr<Timer> timer;
    };
    std::vector<Borrowed> borrowed;

    Display* d() const { return display.get(); }

    // Mapping events come to every client unasked; any of them means the
    // mapping changed.
    void readEvents() {
        while (XEventsQueued(d(), QueuedAfterReading) > 0) {
            XEvent event;
            XNextEvent(d(), &event);
            if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
            mappingStale = true;
        }
        if (!mappingStale) return;
        XDisplayKeycodes(d(), &minCode, &maxCode);
        int per = 0;
        KeySym* symbols = XGetKeyboardMapping(d(), static_cast<KeyCode>(minCode), maxCode - minCode + 1, &per);
        mapping.clear();
        perCode = 0;
        if (symbols) {
            perCode = per;
            mapping.assign(symbols, symbols + static_cast<std::size_t>(per) * (maxCode - minCode + 1));
            XFree(symbols);
        }
        mappingStale = false;
    }

    // The key that carries `symbol`, preferring one where it needs no level.
    KeyCode codeOf(KeySym symbol) {
        for (const auto& b : borrowed) {
            if (b.symbol == symbol) return b.code;
        }
        KeyCode found = 0;
        for (int code = minCode; code <= maxCode && perCode > 0; ++code) {
            for (int column = 0; column < perCode; ++column) {
                if (mapping[static_cast<std::size_t>((code - minCode) * perCode + column)] != symbol) continue;
                if (column == 0) return static_cast<KeyCode>(code);
                if (!found) found = static_cast<KeyCode>(code);
            }
        }
        return found;
    }

    bool spare(int code) const {
        for (int column = 0; column < perCode; ++column) {
            if (mapping[static_cast<std::size_t>((code - minCode) * perCode + column)] != NoSymbol) return false;
        }
        return std::none_of(borrowed.begin(), borrowed.end(), [&](const Borrowed& b) { return b.code == code; });
    }

    // Puts `symbol` on a key code that carries nothing, until a while after its last use.
    KeyCode borrow(KeySym symbol) {
        for (auto& b : borrowed) {
            if (b.symbol != symbol) continue;
            holdOn(b);
            return b.code;
        }
        for (int code = maxCode; code >= minCode && perCode > 0; --code) {
            if (!spare(code)) continue;
            KeySym both[2] = {symbol, symbol};
            XChangeKeyboardMapping(d(), code, 2, both, 1);
            mappingStale = true;
            borrowed.push_back(Borrowed{symbol, static_cast<KeyCode>(code), nullptr});
            holdOn(borrowed.back());
            return static_cast<KeyCode>(code);
        }
        return 0;
    }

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
        if (it == borrowed.end()) return;
        if (std::find(keysDown.begin(), keysDown.end(), it->code) != keysDown.end()) {
            holdOn(*it);  // still held: given back after its release
            return;
        }
        restore(*it);
        borrowed.erase(it);
        XSync(d(), False);
    }

    void restore(const Borrowed& b) {
        if (b.timer) b.timer->invalidate();
        KeySym nothing[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d(), b.code, 2, nothing, 1);
        mappingStale = true;
    }

    void key(KeyCode code, bool down) {
        XTestFakeKeyEvent(d(), code, down ? True : False, CurrentTime);
        if (down) {
            keysDown.push_back(code);
        } else {
            std::erase(keysDown, code);
        }
    }

    bool isDown(KeyCode code) const { return std::find(keysDown.begin(), keysDown.end(), code) != keysDown.end(); }

    std::vector<KeyCode> modifierCodes(std::uint64_t flags) {
        std::vector<KeyCode> codes;
        for (KeySym symbol : X11KeySymbols::forModifiers(flags)) {
            if (KeyCode code = codeOf(symbol)) codes.push_back(code);
        }
        return codes;
    }

    void keyDown(KeySym symbol, std::uint64_t flags) {
        const auto modifiers = modifierCodes(flags);
        KeyCode main = codeOf(symbol);
        if (!main) main = borrow(symbol);
        if (!main) return;
        // An earlier combination whose release never came lets go first.
        std::vector<KeyCode> stale;
        for (KeyCode code : keysDown) {
            if (std::find(modifiers.begin(), modifiers.end(), code) == modifiers.end()) stale.push_back(code);
        }
        for (auto it = stale.rbegin(); it != stale.rend(); ++it) key(*it, false);
        for (KeyCode code : modifiers) {
            if (!isDown(code)) key(code, true);
        }
        key(main, true);
    }

    void keyUp(KeySym symbol, std::uint64_t flags) {
        const KeyCode main = codeOf(symbol);
        if (main && isDown(main)) key(main, false);
        auto modifiers = modifierCodes(flags);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            if (isDown(*it)) key(*it, false);
        }
        for (auto& b : borrowed) {
            if (b.code == main) holdOn(b);
        }
    }

    // The physical button whose logical number is `logical` (a swapped,
    // left-handed mapping clicks what the user sees as that button).
    unsigned physicalButton(unsigned logical) const {
        unsigned char map[256];
        const int count = XGetPointerMapping(d(), map, sizeof(map));
        for (int i = 0; i < count; ++i) {
            if (map[i] == logical) return static_cast<unsigned>(i + 1);
        }
        return logical;
    }

    void button(unsigned logical, bool down, std::int64_t userData) {
        const unsigned physical = physicalButton(logical);
        if (down && userData != 0 && (logical == 8 || logical == 9)) {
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

    void releaseAll() {
        std::lock_guard lock(mutex);
        if (xlib::lost(d())) return;
        for (auto it = keysDown.rbegin(); it != keysDown.rend(); ++it)
            XTestFakeKeyEvent(d(), *it, False, CurrentTime);
        keysDown.clear();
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
    auto shared = std::make_shared<X11InputShared>();
    poster->shared = shared;
    poster->service = std::move(service);
    poster->clock = clock ? std::move(clock) : systemClock();
    return std::unique_ptr<X11Input>(new X11Input(display, std::move(shared), std::move(poster)));
}

X11Input::X11Input(std::string display, std::shared_ptr<X11InputShared> shared, std::shared_ptr<Poster> poster)
    : display_(std::move(display)), shared_(std::move(shared)), poster_(std::move(poster)) {}

X11Input::~X11Input() { releaseAll(); }

std::expected<std::unique_ptr<EventTap>, Error> X11Input::createTap(EventTap::Location, EventTap::Placement,
                                                                    EventTap::Options options, EventMask mask,
                                                                    EventTap::Callback callback) {
    auto tap = X11EventTap::create(display_, shared_, poster_->service, poster_->clock, mask, options,
                                   std::move(callback));
    if (!tap) return std::unexpected(tap.error());
    return std::unique_ptr<EventTap>(std::move(*tap));
}

std::optional<EventSource> X11Input::createEventSource(EventSource::State state) { return EventSource{state, 0}; }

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
    event->location = location;
    event->setField(EventField::mouseEventButtonNumber, button);
    return event;
}

std::optional<InputEvent> X11Input::createSystemDefinedEvent(const SystemDefinedSpec& spec) {
    return spec.event();
}

void X11Input::post(EventTap::Location, InputEvent event) {
    auto& p = *poster_;
    std::lock_guard lock(p.mutex);
    if (xlib::lost(p.d())) return;
    p.readEvents();
    const auto logicalButton = [&](std::uint32_t number) -> unsigned {
        switch (number) {
            case 0: return 1;
            case 1: return 3;
            case 2: return 2;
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
            if (event.type == InputEventType::leftMouseDown || event.type == InputEventType::leftMouseUp) number = 0;
            if (event.type == InputEventType::rightMouseDown || event.type == InputEventType::rightMouseUp) number = 1;
            p.button(logicalButton(number), down, event.field(EventField::eventSourceUserData));
            break;
        }
        default:
            return;
    }
    XFlush(p.d());
}

bool X11Input::associateMouseAndCursor(CursorAssociation association) {
    const bool detach = association == CursorAssociation::detached;
    const Point at = detach ? cursorPosition() : Point{};
    std::lock_guard guard(shared_->mutex);
    shared_->detached = detach;
    if (detach) shared_->frozenAt = at;
    return true;
}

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

void X11Input::sync() {
    std::lock_guard lock(poster_->mutex);
    if (!xlib::lost(poster_->d())) XSync(poster_->d(), False);
}

bool X11Input::cursorDetached() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->detached;
}

}  // namespace kestrilo::platform
