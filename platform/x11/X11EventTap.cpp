#include "platform/x11/X11EventTap.h"

#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/runtime/Timer.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

constexpr unsigned kBackButton = 8;
constexpr unsigned kForwardButton = 9;

bool isTapButton(unsigned button) { return button == kBackButton || button == kForwardButton; }

// X button to the program's button number (0 left, 1 right, 2 middle, 3 back, 4 forward).
std::uint32_t programButton(unsigned button) {
    switch (button) {
        case 1: return 0;
        case 2: return 2;
        case 3: return 1;
        default: return button >= 8 ? button - 5 : button;
    }
}

constexpr EventMask kButtonTypes =
    eventMaskBit(InputEventType::otherMouseDown) | eventMaskBit(InputEventType::otherMouseUp);

// Server times are milliseconds that wrap around.
bool isBefore(Time a, Time b) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b)) < 0; }

// Looks for a raw button event in Xlib's queue, through XCheckIfEvent,
// which takes nothing out of the queue while the predicate answers false.
struct RawButtonSearch {
    int opcode;
    bool found = false;

    static Bool note(Display*, XEvent* event, XPointer self) {
        auto* search = reinterpret_cast<RawButtonSearch*>(self);
        if (event->type == GenericEvent && event->xcookie.extension == search->opcode &&
            (event->xcookie.evtype == XI_RawButtonPress || event->xcookie.evtype == XI_RawButtonRelease))
            search->found = true;
        return False;
    }
};

}  // namespace

struct X11EventTap::State : std::enable_shared_from_this<X11EventTap::State> {
    mutable std::mutex mutex;
    xlib::DisplayPtr display;
    Window root = None;
    int opcode = 0;
    std::shared_ptr<X11InputShared> shared;
    std::shared_ptr<RunLoop> service;
    std::shared_ptr<Clock> clock;
    EventMask mask = 0;
    Options options = Options::defaultFilter;
    Callback callback;

    bool enabled = true;
    bool valid = true;
    std::shared_ptr<RunLoop> loop;
    Subscription watch;
    bool grabbed = false;
    int grabbingDevice = XIAllMasterDevices;
    std::set<unsigned> swallowed;  // pressed, press swallowed: the grab has them
    // Pressed on a device, press replayed: an application has them, and the
    // device's next raw release is theirs.
    std::set<std::pair<int, unsigned>> replayed;
    std::map<unsigned, std::int64_t> own;  // held presses this program posted, with their user data
    std::map<int, bool> xtestDevices;
    struct Axis {
        bool absolute = false;
        std::optional<double> last[2];
    };
    std::map<int, Axis> axes;
    double carry[2] = {0, 0};

    // The buttons of each physical device as its raw events tell them. The
    // server sends raw events as the device makes them, while the pointer's
    // own events wait behind a frozen press; so these run ahead of the
    // pointer, and show what the server will find when it thaws.
    struct RawPress {
        Time time;
        std::uint64_t number;  // of the raw button event
    };
    struct RawButton {
        bool down = false;
        std::uint64_t releasedAt = 0;  // the number of the raw event of its last release
        // Back and forward: raw presses that no press of the pointer has
        // claimed yet (the pointer's come later, or went to another grab).
        std::deque<RawPress> unclaimed;
    };
    std::map<std::pair<int, unsigned>, RawButton> raw;  // by device and button
    std::uint64_t rawNumber = 0;                         // raw button events seen

    // The press the pointer is frozen on, waiting for the callback's answer,
    // and then for the moment the answer can be given without losing what
    // queued behind it.
    //
    // While the pointer is frozen its events queue in the server, but each
    // device's own button state goes on; when the pointer thaws, the server
    // drops a queued release of a button that some device holds down again
    // by then, and with it the next press (the button is still down). Clicks
    // quicker than the answer (a tool's, a macro key's) merge so: those in
    // between reach neither the grab nor the application. So the answer is
    // given under a server grab (no client can post input meanwhile), with
    // every raw event up to the grab read, and only when no device holds down
    // again a button it let go of since the frozen press; otherwise once the
    // device lets go. A press still held itself is answered at once.
    //
    // It is answered at the server's current time, not at the press's own:
    // a press that came while an earlier one was frozen waits in the server
    // and starts its grab when it is let through, later than its time stamp,
    // and an answer naming a time before the grab began is ignored, which
    // would leave the pointer frozen with every later press behind it. Each
    // frozen press is answered once, before the server can freeze on the
    // next one, so the current time cannot answer another press.
    struct Frozen {
        std::uint64_t serial;
        int device;
        int source;
        unsigned button;
        std::uint64_t pressedAt;    // the number of the raw event of its press
        std::optional<bool> swallow;  // the callback's answer, not yet given to the server
        bool late = false;            // answered, and held back past the time-out: given now
    };
    std::optional<Frozen> frozen;
    std::uint64_t pressSerial = 0;
    std::shared_ptr<Timer> frozenTimer;

    // The callback, with drain's lock released for it: the callback may ask
    // the tap anything (setEnabled, isEnabled), and the time-out can answer
    // for a press while it waits. What the lock guards may change meanwhile.
    std::optional<InputEvent> call(std::unique_lock<std::mutex>& lock, const InputEvent& event) {
        lock.unlock();
        auto answer = callback(event);
        lock.lock();
        return answer;
    }

    void armTimeout(std::uint64_t serial) {
        if (!service) return;
        frozenTimer = service->addTimer(clock->now() + X11EventTap::timeout, [weak = weak_from_this(), serial] {
            if (auto self = weak.lock()) self->timedOut(serial);
        });
    }

    void timedOut(std::uint64_t serial) {
        std::lock_guard lock(mutex);
        if (!frozen || frozen->serial != serial || xlib::lost(d())) return;
        if (frozen->swallow.has_value()) {
            // The callback answered in time; a device held down since is
            // held too long to wait for: the answer goes now, on the loop.
            frozen->late = true;
            drainSoon();
            return;
        }
        XIAllowEvents(d(), frozen->device, XIReplayDevice, CurrentTime);
        frozen.reset();
        enabled = false;
        apply();
        if (!loop) return;
        InputEvent special(InputEventType::tapDisabledByTimeout);
        loop->perform([weak = weak_from_this(), special] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex);
                if (!self->valid) return;
            }
            (void)self->callback(special);
        });
    }

    Display* d() const { return display.get(); }

    bool wantsGrab() const { return valid && enabled && loop && (mask & kButtonTypes) && options != Options::listenOnly; }

    // Raw motion stays selected with the grab: raw events are not held up
    // while the grab freezes the pointer, so motion right after a press would
    // be lost if it were selected only once the press has been answered.
    void selectRaw() {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (grabbed) {
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawButtonRelease);
            XISetMask(bits, XI_RawMotion);
        }
        // Raw events of the physical devices (each comes once, from its own device).
        XIEventMask selection{XIAllDevices, static_cast<int>(sizeof(bits)), bits};
        XISelectEvents(d(), root, &selection, 1);
    }

    // Puts the grab in place or takes it away, as the tap's state asks.
    void apply() {
        const bool want = wantsGrab();
        if (want == grabbed) return;
        if (xlib::lost(d())) {
            grabbed = false;  // the server took the grab with it
            return;
        }
        XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
        if (want) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_ButtonPress);
            XISetMask(bits, XI_ButtonRelease);
            XIEventMask grabMask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
            for (unsigned button : {kBackButton, kForwardButton}) {
                XIGrabModifiers m = modifiers;
                // A button another client grabbed already stays that client's.
                (void)XIGrabButton(d(), XIAllMasterDevices, static_cast<int>(button), root, None, XIGrabModeSync,
                                   XIGrabModeAsync, False, &grabMask, 1, &m);
            }
            grabbed = true;
            std::lock_guard guard(shared->mutex);
            ++shared->grabs;
        } else {
            for (unsigned button : {kBackButton, kForwardButton}) {
                XIGrabModifiers m = modifiers;
                XIUngrabButton(d(), XIAllMasterDevices, static_cast<int>(button), root, 1, &m);
            }
            // A press still waiting for its answer goes on to the application;
            // a held swallowed press keeps the pointer grabbed: let it go now.
            if (frozen) {
                XIAllowEvents(d(), frozen->device, XIReplayDevice, CurrentTime);
                frozen.reset();
                if (frozenTimer) frozenTimer->invalidate();
            }
            if (!swallowed.empty()) XIUngrabDevice(d(), grabbingDevice, CurrentTime);
            swallowed.clear();
            replayed.clear();
            own.clear();
            raw.clear();
            grabbed = false;
            std::lock_guard guard(shared->mutex);
            if (--shared->grabs == 0) shared->ownPresses.clear();
        }
        selectRaw();
        XSync(d(), False);
        drainSoon();
    }

    void drainSoon() {
        if (!loop) return;
        loop->perform([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drain();
        });
    }

    // Reads every event the connection holds, on the attached loop; then
    // gives the frozen press its answer when it can go.
    void drain() {
        std::unique_lock lock(mutex);
        for (;;) {
            while (valid && !xlib::lost(d()) && XPending(d()) > 0) {
                XEvent event;
                XNextEvent(d(), &event);
                if (event.type != GenericEvent || event.xcookie.extension != opcode) continue;
                if (!XGetEventData(d(), &event.xcookie)) continue;
                handle(lock, event.xcookie);
                XFreeEventData(d(), &event.xcookie);
            }
            if (!valid || xlib::lost(d()) || !frozen || !frozen->swallow) return;
            thaw(lock);
            // Events the thaw read on the way stay in Xlib's queue, where
            // the connection's watch does not see them.
            if (xlib::lost(d()) || XEventsQueued(d(), QueuedAlready) == 0) return;
        }
    }

    // Gives the frozen press its answer, when that loses nothing (Frozen).
    void thaw(std::unique_lock<std::mutex>& lock) {
        const Frozen f = *frozen;
        if (!f.late) {
            XGrabServer(d());
            XSync(d(), False);  // every event made before the grab is in the queue now
            if (xlib::lost(d())) return;
            RawButtonSearch behind{opcode};
            XEvent unused;
            (void)XCheckIfEvent(d(), &unused, &RawButtonSearch::note, reinterpret_cast<XPointer>(&behind));
            // Raw events still to read: the state is not known yet (drain reads them and comes back).
            // A button pressed again: the device's release brings the next try.
            if (behind.found || pressedAgain(f.pressedAt)) {
                XUngrabServer(d());
                XFlush(d());
                return;
            }
        }
        frozen.reset();
        if (frozenTimer) frozenTimer->invalidate();
        XIAllowEvents(d(), f.device, *f.swallow ? XIAsyncDevice : XIReplayDevice, CurrentTime);
        if (!f.late) XUngrabServer(d());
        XFlush(d());
        if (*f.swallow) return;
        auto found = raw.find({f.source, f.button});
        if (found == raw.end() || found->second.releasedAt <= f.pressedAt) {
            replayed.insert({f.source, f.button});
            return;
        }
        // Let go of already: the application has its release too.
        (void)call(lock, buttonEvent(false, f.button, Point{}, ownRelease(f.button)));
    }

    // A device let go of a button after the raw event `since` and holds it
    // down again: the server would drop that release when the pointer thaws.
    bool pressedAgain(std::uint64_t since) const {
        return std::ranges::any_of(raw, [since](const auto& entry) {
            return entry.second.down && entry.second.releasedAt > since;
        });
    }

    // The raw event of a press of the pointer (from `source`, at `time`):
    // its number, or the latest one's when it was not seen.
    std::uint64_t claim(int source, unsigned button, Time time) {
        auto found = raw.find({source, button});
        if (found == raw.end()) return rawNumber;
        auto& presses = found->second.unclaimed;
        // Older ones went to another grab, or came when the pointer was not ours.
        while (!presses.empty() && isBefore(presses.front().time, time)) presses.pop_front();
        if (presses.empty() || presses.front().time != time) return rawNumber;
        const std::uint64_t number = presses.front().number;
        presses.pop_front();
        return number;
    }

    bool isXTest(int device) {
        auto found = xtestDevices.find(device);
        if (found != xtestDevices.end()) return found->second;
        int count = 0;
        bool xtest = false;
        if (XIDeviceInfo* info = XIQueryDevice(d(), device, &count)) {
            xtest = count > 0 && std::string(info[0].name).find("XTEST") != std::string::npos;
            XIFreeDeviceInfo(info);
        }
        xtestDevices[device] = xtest;
        return xtest;
    }

    Axis& axisOf(int device) {
        auto found = axes.find(device);
        if (found != axes.end()) return found->second;
        Axis axis;
        int count = 0;
        if (XIDeviceInfo* info = XIQueryDevice(d(), device, &count)) {
            for (int i = 0; count > 0 && i < info[0].num_classes; ++i) {
                if (info[0].classes[i]->type != XIValuatorClass) continue;
                const auto* valuator = reinterpret_cast<XIValuatorClassInfo*>(info[0].classes[i]);
                if (valuator->number == 0) axis.absolute = valuator->mode == XIModeAbsolute;
            }
            XIFreeDeviceInfo(info);
        }
        return axes.emplace(device, axis).first->second;
    }

    // A press this program posted, seen for the first time: its user data.
    std::optional<std::int64_t> takeOwn(unsigned button, int source) {
        if (!isXTest(source)) return std::nullopt;
        std::lock_guard guard(shared->mutex);
        auto& queue = shared->ownPresses[button];
        if (queue.empty()) return std::nullopt;
        const std::int64_t data = queue.front();
        queue.pop_front();
        return data;
    }

    InputEvent buttonEvent(bool down, unsigned button, Point at, std::optional<std::int64_t> userData) const {
        InputEvent event(down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp);
        event.location = at;
        event.setField(EventField::mouseEventButtonNumber, programButton(button));
        event.setField(EventField::mouseEventClickState, 1);
        if (userData) event.setField(EventField::eventSourceUserData, *userData);
        return event;
    }

    std::optional<std::int64_t> ownRelease(unsigned button) {
        auto found = own.find(button);
        if (found == own.end()) return std::nullopt;
        const auto data = found->second;
        own.erase(found);
        return data;
    }

    void handle(std::unique_lock<std::mutex>& lock, XGenericEventCookie& cookie) {
        switch (cookie.evtype) {
            case XI_ButtonPress: {
                const auto* e = static_cast<XIDeviceEvent*>(cookie.data);
                const auto button = static_cast<unsigned>(e->detail);
                if (!isTapButton(button)) return;  // another button during a swallowed hold: the grab's
                const auto ours = takeOwn(button, e->sourceid);
                if (ours) own[button] = *ours;
                const InputEvent event = buttonEvent(true, button, Point{e->root_x, e->root_y}, ours);
                const std::uint64_t pressedAt = claim(e->sourceid, button, e->time);
                if (!swallowed.empty()) {
                    // The pointer is ours already (a second button during a hold):
                    // its press and release come here whatever the answer.
                    swallowed.insert(button);
                    (void)call(lock, event);
                    return;
                }
                grabbingDevice = e->deviceid;
                const std::uint64_t serial = ++pressSerial;
                frozen = Frozen{serial, e->deviceid, e->sourceid, button, pressedAt, std::nullopt};
                armTimeout(serial);
                const auto answer = call(lock, event);
                if (!frozen || frozen->serial != serial) return;  // given up on: replayed already
                // Given to the server once the queue is read (drain). A hold
                // starts now: its motion may come before the thaw.
                frozen->swallow = !answer.has_value() && grabbed;
                if (*frozen->swallow) swallowed.insert(button);
                return;
            }
            case XI_ButtonRelease: {
                const auto* e = static_cast<XIDeviceEvent*>(cookie.data);
                const auto button = static_cast<unsigned>(e->detail);
                if (swallowed.erase(button) == 0) return;
                (void)call(lock, buttonEvent(false, button, Point{e->root_x, e->root_y}, ownRelease(button)));
                return;
            }
            case XI_RawButtonPress: {
                const auto* e = static_cast<XIRawEvent*>(cookie.data);
                if (e->deviceid != e->sourceid) return;
                const auto button = static_cast<unsigned>(e->detail);
                auto& state = raw[{e->sourceid, button}];
                state.down = true;
                ++rawNumber;
                if (isTapButton(button)) state.unclaimed.push_back(RawPress{e->time, rawNumber});
                return;
            }
            case XI_RawButtonRelease: {
                const auto* e = static_cast<XIRawEvent*>(cookie.data);
                if (e->deviceid != e->sourceid) return;
                const auto button = static_cast<unsigned>(e->detail);
                auto& state = raw[{e->sourceid, button}];
                state.down = false;
                state.releasedAt = ++rawNumber;
                if (replayed.erase({e->sourceid, button}) == 0) return;
                (void)call(lock, buttonEvent(false, button, Point{}, ownRelease(button)));
                return;
            }
            case XI_RawMotion: {
                const auto* e = static_cast<XIRawEvent*>(cookie.data);
                if (e->deviceid == e->sourceid) motion(lock, *e);
                return;
            }
            default:
                return;
        }
    }

    void motion(std::unique_lock<std::mutex>& lock, const XIRawEvent& e) {
        std::optional<Point> frozenAt;
        {
            std::lock_guard guard(shared->mutex);
            if (shared->detached) frozenAt = shared->frozenAt;
        }
        if (frozenAt) {
            XWarpPointer(d(), None, root, 0, 0, 0, 0, static_cast<int>(frozenAt->x), static_cast<int>(frozenAt->y));
            // The cursor is back before anyone hears of the motion.
            XSync(d(), False);
        }
        double value[2] = {0, 0};
        bool has[2] = {false, false};
        const double* raw = e.raw_values;
        for (int bit = 0; bit < e.valuators.mask_len * 8; ++bit) {
            if (!XIMaskIsSet(e.valuators.mask, bit)) continue;
            if (bit < 2) {
                value[bit] = *raw;
                has[bit] = true;
            }
            ++raw;
        }
        Axis& axis = axisOf(e.sourceid);
        double delta[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            if (!has[i]) continue;
            if (axis.absolute) {
                if (axis.last[i]) delta[i] = value[i] - *axis.last[i];
                axis.last[i] = value[i];
            } else {
                delta[i] = value[i];
            }
        }
        std::int64_t whole[2];
        for (int i = 0; i < 2; ++i) {
            carry[i] += delta[i];
            whole[i] = static_cast<std::int64_t>(std::trunc(carry[i]));
            carry[i] -= static_cast<double>(whole[i]);
        }
        // Only a hold needs motion: without a swallowed press nothing is reported.
        if ((whole[0] == 0 && whole[1] == 0) || swallowed.empty()) return;
        if (!(mask & eventMaskBit(InputEventType::otherMouseDragged))) return;
        InputEvent event(InputEventType::otherMouseDragged);
        if (frozenAt) event.location = *frozenAt;
        event.setField(EventField::mouseEventDeltaX, whole[0]);
        event.setField(EventField::mouseEventDeltaY, whole[1]);
        event.setField(EventField::mouseEventButtonNumber, programButton(*swallowed.begin()));
        (void)call(lock, event);
    }
};

std::expected<std::unique_ptr<X11EventTap>, Error> X11EventTap::create(const std::string& display,
                                                                      std::shared_ptr<X11InputShared> shared,
                                                                      std::shared_ptr<RunLoop> service,
                                                                      std::shared_ptr<Clock> clock, EventMask mask,
                                                                      Options options, Callback callback) {
    if (!callback) return std::unexpected(Error::withMessage("event tap: no callback"));
    auto state = std::make_shared<State>();
    state->display = xlib::open(display);
    if (!state->display) return std::unexpected(Error::withMessage("event tap: cannot open the display " + display));
    int event = 0, error = 0;
    if (!XQueryExtension(state->d(), "XInputExtension", &state->opcode, &event, &error))
        return std::unexpected(Error::withMessage("event tap: the X server has no XInput extension"));
    // 2.2: raw events reach us also while another client grabs the pointer.
    int major = 2, minor = 2;
    if (XIQueryVersion(state->d(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        return std::unexpected(Error::withMessage("event tap: the X server has no XInput 2.2"));
    state->root = DefaultRootWindow(state->d());
    state->shared = std::move(shared);
    state->service = std::move(service);
    state->clock = clock ? std::move(clock) : systemClock();
    state->mask = mask;
    state->options = options;
    state->callback = std::move(callback);
    return std::unique_ptr<X11EventTap>(new X11EventTap(std::move(state)));
}

X11EventTap::~X11EventTap() { invalidate(); }

void X11EventTap::attach(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(state_->mutex);
    if (!state_->valid || !loop) return;
    state_->watch.cancel();
    state_->loop = std::move(loop);
    state_->watch = state_->loop->watch(ConnectionNumber(state_->d()), POLLIN,
                                        [weak = std::weak_ptr<State>(state_)](short revents) {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            if (revents & (POLLHUP | POLLERR)) {
                                                // The server went away: nothing more will come.
                                                std::lock_guard lock(self->mutex);
                                                self->watch.cancel();
                                                return;
                                            }
                                            self->drain();
                                        });
    state_->apply();
    state_->drainSoon();
}

void X11EventTap::detach() {
    std::lock_guard lock(state_->mutex);
    state_->watch.cancel();
    state_->loop.reset();
    state_->apply();
}

void X11EventTap::setEnabled(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->enabled = enabled;
    state_->apply();
}

bool X11EventTap::isEnabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

void X11EventTap::invalidate() {
    std::lock_guard lock(state_->mutex);
    if (!state_->valid) return;
    state_->valid = false;
    state_->apply();
    state_->watch.cancel();
    state_->loop.reset();
}

bool X11EventTap::isValid() const {
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

}  // namespace kestrilo::platform
