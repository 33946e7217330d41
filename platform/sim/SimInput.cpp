/*
 * Simulates the path of input events through a chain of event taps to the applications, together
 * with the mouse buttons and cursor that give rise to them. Posted and injected events both become
 * an InFlight record queued on the shared Road, which moves one record at a time from tap to tap
 * until a tap swallows it or it is delivered. Each tap callback runs on the tap's own loop, so the
 * work passes between threads, and the busy flag keeps a single mover at a time. Settings, records
 * and cursor state live in the Road under one mutex, which is released before callbacks, observers
 * or promises run.
 */
#include "platform/sim/SimInput.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/runtime/ObserverList.h"
#include "platform/sim/SimAccessibility.h"
#include "platform/sim/SimEventTap.h"
#include "platform/sim/SimWindowServer.h"

namespace kestrilo::platform {

namespace {

using TapKey = std::pair<std::uint32_t, std::int64_t>;

// Orders taps by location first and by rank within a location. This relies on the numeric order of
// the location enumerators being the order of the road.
TapKey keyOf(const SimEventTap::State& tap) { return {static_cast<std::uint32_t>(tap.location), tap.rank}; }

std::uint64_t nanos(Instant t) { return static_cast<std::uint64_t>(t.time_since_epoch().count()); }

}  // namespace

// One event on its road, or (with `marker`) a point in the road that idle()
// waits for.
struct InFlight {
    InputEvent event;
    // Where the event entered; nextTap skips taps at earlier locations, so an event posted at
    // session never visits a hid tap.
    EventTap::Location from = EventTap::Location::hid;
    // Resolved once, either by the visit whose tap swallows the event or by deliver. A marker
    // leaves it unused.
    Promise<SimInput::Outcome> promise;
    std::optional<Promise<Done>> marker;
    // Key of the last tap chosen for this event, empty before the first. Progress is kept as a key
    // and not as an index because taps can be added or removed while the event waits on a loop.
    std::optional<TapKey> lastTap;
};

// Held by shared_ptr because a Visit waiting on a tap's loop keeps a reference to it, so events
// under way can finish even after the SimInput is gone.
struct SimInput::Road : std::enable_shared_from_this<SimInput::Road> {
    explicit Road(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

    const std::shared_ptr<Clock> clock;

    // Guards the mutable fields below except deliveredObservers, which is used without it. A tap's
    // enabled and valid flags are atomics and are read and written outside it as well.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<SimEventTap::State>> taps;  // sorted by keyOf
    std::uint64_t nextTapId = 1;
    std::int64_t nextRank = 1;
    std::deque<std::shared_ptr<InFlight>> queue;
    // True while some thread or a queued Visit is moving an event. Whoever sets it must see to it
    // that drive goes on until the queue is empty, which is the one place that clears it.
    bool busy = false;
    Duration tapTimeout = std::chrono::seconds(1);
    std::deque<PostedEvent> posted;
    std::deque<InputEvent> delivered;
    ObserverList<InputEvent> deliveredObservers;

    // Mouse and cursor.
    Point cursor{756, 491};
    bool attached = true;
    bool associationFails = false;
    int associationCalls = 0;
    // Buttons now down, in ascending order; moveMouse relies on that order to pick the button of a
    // drag.
    std::set<std::uint32_t> held;
    bool creationFails = false;
    bool tapCreationFails = false;

    // Gives the tap its id and rank, which must be set before the sorted insert because the rank
    // is part of the key. Head-inserted taps get negative ranks, so a newer one sorts earlier:
    // adding head, tail, head at one location gives ranks -1, 2, -3 and the order -3, -1, 2. The
    // counter never repeats, so no two taps share a key.
    void addTap(std::shared_ptr<SimEventTap::State> tap) {
        std::lock_guard lock(mutex);
        tap->id = nextTapId++;
        std::int64_t n = nextRank++;
        tap->rank = tap->placement == EventTap::Placement::headInsert ? -n : n;
        auto at = std::upper_bound(taps.begin(), taps.end(), tap,
                                   [](const auto& a, const auto& b) { return keyOf(*a) < keyOf(*b); });
        taps.insert(at, std::move(tap));
    }

    void removeTap(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase_if(taps, [id](const auto& t) { return t->id == id; });
    }

    // Returns a shared reference, so the caller can use the tap after the lock is released even if
    // it is removed meanwhile.
    std::shared_ptr<SimEventTap::State> findTap(std::uint64_t id) const {
        std::lock_guard lock(mutex);
        for (const auto& t : taps) {
            if (t->id == id) return t;
        }
        return nullptr;
    }

    Future<Outcome> enter(InputEvent event, EventTap::Location from) {
        auto flight = std::make_shared<InFlight>();
        // A zero timestamp means not yet stamped; an event that already has a time keeps it.
        if (event.timestamp == 0) event.timestamp = nanos(clock->now());
        flight->event = std::move(event);
        flight->from = from;
        auto future = flight->promise.future();
        enqueue(std::move(flight));
        return future;
    }

    // Pushing and testing busy happen under one lock. Otherwise the current mover could find the
    // queue empty and stop between the two steps, leaving this record stranded.
    void enqueue(std::shared_ptr<InFlight> flight) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(flight));
            if (busy) return;
            busy = true;
        }
        drive(nullptr);
    }

    // Moves events along until one has to wait for a tap's loop. Runs on
    // whichever thread moved the road last; holds no lock across a call out.
    void drive(std::shared_ptr<InFlight> flight) {
        for (;;) {
            // A null flight means the previous event's road has ended, so the next record is taken
            // from the queue. Clearing busy under the same lock as the emptiness test pairs with
            // enqueue.
            if (!flight) {
                std::lock_guard lock(mutex);
                if (queue.empty()) {
                    busy = false;
                    return;
                }
                flight = std::move(queue.front());
                queue.pop_front();
            }
            // A marker carries no event and meets no taps. Reaching the front of the queue already
            // proves that the records before it are finished.
            if (flight->marker) {
                flight->marker->resolve(Done{});
                flight.reset();
                continue;
            }
            auto tap = nextTap(*flight);
            if (!tap) {
                deliver(*flight);
                flight.reset();
                continue;
            }
            // Set before the hand-over, so that if the loop is gone or drops the visit, the next
            // search starts behind this tap instead of choosing it again.
            flight->lastTap = keyOf(*tap);
            auto loop = tap->loop();
            if (!loop) continue;  // the tap's loop is gone: the tap is passed over
            // A refused or dropped visit moves the event on by itself (see Visit).
            loop->perform(Visit(shared_from_this(), tap, std::move(flight)));
            return;
        }
    }

    // An event's turn at one tap, run on the tap's loop. A loop that has
    // finished refuses it, and one that stops before running it drops it:
    // either way the tap is passed over and the event goes on, so that a tap
    // whose loop went away never stalls the road for every later event.
    class Visit {
    public:
        Visit(std::shared_ptr<Road> road, std::shared_ptr<SimEventTap::State> tap, std::shared_ptr<InFlight> flight)
            : road_(std::move(road)), tap_(std::move(tap)), flight_(std::move(flight)) {}
        Visit(Visit&&) noexcept = default;
        Visit& operator=(Visit&&) = delete;
        // A flight still held here was never run, so the road is driven on from the destructor.
        // Moving the Visit, or running it, leaves flight_ null, which keeps the same event from
        // being driven twice.
        ~Visit() {
            if (flight_) road_->drive(std::move(flight_));
        }
        void operator()() { road_->visit(tap_, std::move(flight_)); }

    private:
        std::shared_ptr<Road> road_;
        std::shared_ptr<SimEventTap::State> tap_;
        std::shared_ptr<InFlight> flight_;
    };

    // Finds the first tap in key order that lies behind lastTap, is not before the entry location,
    // is valid and enabled, wants this event type and still has a loop. Null means that the event
    // is ready for delivery.
    std::shared_ptr<SimEventTap::State> nextTap(const InFlight& flight) const {
        const EventMask bit = eventMaskBit(flight.event.type);
        std::lock_guard lock(mutex);
        for (const auto& tap : taps) {
            if (flight.lastTap && keyOf(*tap) <= *flight.lastTap) continue;
            if (tap->location < flight.from) continue;
            if (!tap->valid.load() || !tap->enabled.load() || !(tap->mask & bit)) continue;
            if (!tap->loop()) continue;
            return tap;
        }
        return nullptr;
    }

    void visit(const std::shared_ptr<SimEventTap::State>& tap, std::shared_ptr<InFlight> flight) {
        // Checked again because the tap may have been disabled or invalidated between being chosen
        // and its loop getting to this visit.
        if (!tap->valid.load() || !tap->enabled.load()) {
            drive(std::move(flight));
            return;
        }
        Duration timeout;
        {
            // The limit is read before the callback starts, so a change made while the callback
            // runs applies from the next visit on.
            std::lock_guard lock(mutex);
            timeout = tapTimeout;
        }
        const Instant start = clock->now();
        std::optional<InputEvent> answer = tap->callback(flight->event);
        // The callback is not interrupted; its duration is judged afterwards by the injected
        // clock. With the limit at 1 s, a callback that took exactly 1 s still has its answer
        // used, and anything longer loses it.
        if (clock->now() - start > timeout) {
            // The system gave up waiting: the answer is lost, the event goes on.
            disable(tap, InputEventType::tapDisabledByTimeout);
            drive(std::move(flight));
            return;
        }
        // A listen-only tap cannot alter or swallow: its answer is ignored, even an empty one.
        if (tap->options == EventTap::Options::listenOnly) {
            drive(std::move(flight));
            return;
        }
        if (!answer) {
            // The outcome names the swallowing tap. Busy is still set, so drive(nullptr) must
            // follow to start the next queued event.
            flight->promise.resolve(Outcome{std::move(flight->event), tap->id});
            drive(nullptr);
            return;
        }
        flight->event = std::move(*answer);
        drive(std::move(flight));
    }

    // Switches the tap off first, then sends the notice straight to its callback on its loop,
    // without using the road. A tap without a loop is disabled with no notice. Validity is tested
    // again when the notice runs, since the tap may have been invalidated by then.
    void disable(const std::shared_ptr<SimEventTap::State>& tap, InputEventType reason) {
        tap->enabled.store(false);
        auto loop = tap->loop();
        if (!loop) return;
        InputEvent special(reason);
        special.timestamp = nanos(clock->now());
        loop->perform([tap, special] {
            if (tap->valid.load()) tap->callback(special);
        });
    }

    // Records, then notifies, then resolves, so an observer has seen the event before a waiter on
    // the outcome is released. Busy stays set throughout, so an event posted by an observer is
    // queued and does not overtake.
    void deliver(InFlight& flight) {
        {
            std::lock_guard lock(mutex);
            delivered.push_back(flight.event);
            if (delivered.size() > SimInput::recordsKept) delivered.pop_front();
        }
        deliveredObservers.notify(flight.event);
        // The road of this event ends here: the outcome takes the event itself.
        flight.promise.resolve(Outcome{std::move(flight.event), std::nullopt});
    }
};

SimInput::SimInput(std::shared_ptr<Clock> clock, SimAccessibility& accessibility, SimWindowServer& windows)
    : road_(std::make_shared<Road>(std::move(clock))), accessibility_(accessibility), windows_(windows) {}

SimInput::~SimInput() = default;

std::expected<std::unique_ptr<EventTap>, Error> SimInput::createTap(EventTap::Location location,
                                                                    EventTap::Placement placement,
                                                                    EventTap::Options options, EventMask mask,
                                                                    EventTap::Callback callback) {
    // Trust is tested before anything else, so an untrusted process gets that error even when the
    // callback is missing or creation is set to fail.
    if (!accessibility_.isProcessTrusted(Accessibility::Prompt::no))
        return fail("event tap: not trusted for Accessibility");
    if (!callback) return fail("event tap: no callback");
    {
        std::lock_guard lock(road_->mutex);
        if (road_->tapCreationFails) return fail("event tap: refused by the system");
    }
    auto state = std::make_shared<SimEventTap::State>();
    state->location = location;
    state->placement = placement;
    state->options = options;
    state->mask = mask;
    state->callback = std::move(callback);
    road_->addTap(state);
    // The tap's removal function holds the road weakly: a tap that outlives the SimInput does not
    // keep the road alive, and its removal then does nothing.
    std::weak_ptr<Road> road = road_;
    return std::make_unique<SimEventTap>(std::move(state), [road](std::uint64_t id) {
        if (auto r = road.lock()) r->removeTap(id);
    });
}

std::optional<EventSource> SimInput::createEventSource(EventSource::State state) {
    return EventSource{state, 0};
}

// Writes the time of creation, which later stays with the event because post and enter only fill
// in a zero timestamp. Without a source the two source fields are left untouched.
void SimInput::stampSource(InputEvent& event, const EventSource* source) const {
    event.timestamp = nanos(road_->clock->now());
    if (!source) return;
    event.setField(EventField::eventSourceStateID, static_cast<std::int64_t>(source->state));
    event.setField(EventField::eventSourceUserData, source->userData);
}

// Base of the keyboard and mouse events: placed at the cursor, stamped, with type null until the
// caller sets it. The creation failure switch is tested here on behalf of both.
std::optional<InputEvent> SimInput::createEvent(const EventSource* source) {
    Point at;
    {
        std::lock_guard lock(road_->mutex);
        if (road_->creationFails) return std::nullopt;
        at = road_->cursor;
    }
    InputEvent event(InputEventType::null);
    event.location = at;
    stampSource(event, source);
    return event;
}

std::optional<InputEvent> SimInput::createKeyboardEvent(const EventSource* source, std::uint16_t keyCode,
                                                        KeyDirection direction) {
    auto event = createEvent(source);
    if (!event) return std::nullopt;
    event->type = direction == KeyDirection::down ? InputEventType::keyDown : InputEventType::keyUp;
    event->setField(EventField::keyboardEventKeycode, keyCode);
    return event;
}

std::optional<InputEvent> SimInput::createMouseEvent(const EventSource* source, InputEventType type,
                                                     Point location, std::uint32_t button) {
    auto event = createEvent(source);
    if (!event) return std::nullopt;
    event->type = type;
    // Replaces the cursor position that createEvent filled in.
    event->location = location;
    event->setField(EventField::mouseEventButtonNumber, button);
    return event;
}

// Does not go through createEvent, so it tests the failure switch itself and adds neither cursor
// position nor source stamp.
std::optional<InputEvent> SimInput::createSystemDefinedEvent(const SystemDefinedSpec& spec) {
    {
        std::lock_guard lock(road_->mutex);
        if (road_->creationFails) return std::nullopt;
    }
    return spec.event();
}

void SimInput::post(EventTap::Location location, InputEvent event) {
    // Stamped before the copy is recorded, so the record and the event on the road carry the same
    // time.
    if (event.timestamp == 0) event.timestamp = nanos(road_->clock->now());
    {
        std::lock_guard lock(road_->mutex);
        // Recorded before any tap sees it, so posted lists swallowed events too, in the form they
        // were posted.
        road_->posted.push_back(PostedEvent{location, event});
        if (road_->posted.size() > recordsKept) road_->posted.pop_front();
    }
    road_->enter(std::move(event), location);
}

bool SimInput::associateMouseAndCursor(CursorAssociation association) {
    std::lock_guard lock(road_->mutex);
    // Counts attempts, including those refused below; a refusal leaves the attachment as it was.
    ++road_->associationCalls;
    if (road_->associationFails) return false;
    road_->attached = association == CursorAssociation::attached;
    return true;
}

Point SimInput::cursorPosition() const {
    std::lock_guard lock(road_->mutex);
    return road_->cursor;
}

Future<SimInput::Outcome> SimInput::inject(InputEvent event) {
    return road_->enter(std::move(event), EventTap::Location::hid);
}

Future<SimInput::Outcome> SimInput::pressButton(std::uint32_t button) { return useButton(button, true); }

Future<SimInput::Outcome> SimInput::releaseButton(std::uint32_t button) { return useButton(button, false); }

// The held set changes at once, before the event has travelled. A moveMouse right after a press is
// therefore a drag even if a tap is still holding the press or swallows it.
Future<SimInput::Outcome> SimInput::useButton(std::uint32_t button, bool down) {
    InputEvent event(button == 0   ? (down ? InputEventType::leftMouseDown : InputEventType::leftMouseUp)
                     : button == 1 ? (down ? InputEventType::rightMouseDown : InputEventType::rightMouseUp)
                                   : (down ? InputEventType::otherMouseDown : InputEventType::otherMouseUp));
    {
        std::lock_guard lock(road_->mutex);
        if (down)
            road_->held.insert(button);
        else
            road_->held.erase(button);
        event.location = road_->cursor;
    }
    event.setField(EventField::mouseEventButtonNumber, button);
    event.setField(EventField::mouseEventClickState, 1);
    return inject(std::move(event));
}

// Chooses the event type from the held buttons: left wins over right, right over the others, and
// among the others the lowest number wins, so with 3 and 4 down the drag carries button 3.
Future<SimInput::Outcome> SimInput::moveMouse(std::int64_t dx, std::int64_t dy) {
    // Asked for before the lock is taken, so the window server is not called with the road's mutex
    // held.
    const Rect bounds = windows_.desktopBounds();
    InputEvent event(InputEventType::mouseMoved);
    std::uint32_t button = 0;
    {
        std::lock_guard lock(road_->mutex);
        if (road_->held.contains(0)) {
            event.type = InputEventType::leftMouseDragged;
        } else if (road_->held.contains(1)) {
            event.type = InputEventType::rightMouseDragged;
            button = 1;
        } else if (!road_->held.empty()) {
            event.type = InputEventType::otherMouseDragged;
            button = *road_->held.begin();
        }
        // While detached the cursor stays put, yet the event still carries the movement. From
        // 756,491 a move of 10,-5 leads to 766,486 before clamping; bounds of zero width mean no
        // clamping.
        if (road_->attached) {
            Point moved{road_->cursor.x + static_cast<double>(dx), road_->cursor.y + static_cast<double>(dy)};
            road_->cursor = bounds.width > 0 ? bounds.clamp(moved) : moved;
        }
        event.location = road_->cursor;
    }
    // The deltas are the raw mouse movement, even where clamping stopped the cursor short.
    event.setField(EventField::mouseEventDeltaX, dx);
    event.setField(EventField::mouseEventDeltaY, dy);
    if (event.type != InputEventType::mouseMoved) event.setField(EventField::mouseEventButtonNumber, button);
    return inject(std::move(event));
}

// Queues a marker behind the events already on the road. If the road is idle, the caller's thread
// drives it at once and the future is resolved before this returns.
Future<Done> SimInput::idle() {
    auto marker = std::make_shared<InFlight>();
    marker->marker.emplace();
    auto future = marker->marker->future();
    road_->enqueue(std::move(marker));
    return future;
}

// Lists the taps in the order events meet them; attached tells whether the tap has a loop at this
// moment.
std::vector<SimInput::TapInfo> SimInput::taps() const {
    std::lock_guard lock(road_->mutex);
    std::vector<TapInfo> list;
    for (const auto& t : road_->taps) {
        list.push_back(TapInfo{t->id, t->location, t->placement, t->options, t->mask, t->enabled.load(),
                               t->loop() != nullptr});
    }
    return list;
}

// Answers false for a reason that is not a tap-disabled type or for an unknown id. The lookup
// releases the mutex before disable hands work to the tap's loop.
bool SimInput::disableTap(std::uint64_t id, InputEventType reason) {
    if (!isTapDisabledEvent(reason)) return false;
    auto tap = road_->findTap(id);
    if (!tap) return false;
    road_->disable(tap, reason);
    return true;
}

void SimInput::setTapTimeout(Duration timeout) {
    std::lock_guard lock(road_->mutex);
    road_->tapTimeout = timeout;
}

std::vector<SimInput::PostedEvent> SimInput::posted() const {
    std::lock_guard lock(road_->mutex);
    return {road_->posted.begin(), road_->posted.end()};
}

std::vector<InputEvent> SimInput::delivered() const {
    std::lock_guard lock(road_->mutex);
    return {road_->delivered.begin(), road_->delivered.end()};
}

Subscription SimInput::onDelivered(std::function<void(const InputEvent&)> handler) {
    return road_->deliveredObservers.add(std::move(handler));
}

// Empties the two records only; events still on the road are not affected and are recorded when
// delivered.
void SimInput::clearRecords() {
    std::lock_guard lock(road_->mutex);
    road_->posted.clear();
    road_->delivered.clear();
}

bool SimInput::cursorAttached() const {
    std::lock_guard lock(road_->mutex);
    return road_->attached;
}

int SimInput::cursorAssociationCalls() const {
    std::lock_guard lock(road_->mutex);
    return road_->associationCalls;
}

void SimInput::setCursorAssociationFails(bool fails) {
    std::lock_guard lock(road_->mutex);
    road_->associationFails = fails;
}

// Places the cursor exactly as given, without clamping and without sending an event.
void SimInput::setCursorPosition(Point position) {
    std::lock_guard lock(road_->mutex);
    road_->cursor = position;
}

void SimInput::setTapCreationFails(bool fails) {
    std::lock_guard lock(road_->mutex);
    road_->tapCreationFails = fails;
}

void SimInput::setEventCreationFails(bool fails) {
    std::lock_guard lock(road_->mutex);
    road_->creationFails = fails;
}

}  // namespace kestrilo::platform
