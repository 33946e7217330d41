/*
 * Turns JSON requests into calls on the simulated desktop's parts, and their results back into
 * JSON. Small readers check a request and stop with an error at the first bad value, small writers
 * build the answers, and registerAll ties both to command names. Commands that wait for events to
 * end their road answer later, through a future; the others return their answer from the handler.
 * The handlers hold plain pointers to the desktop and the registry, so both must outlive the
 * returned subscriptions.
 */
#include "platform/sim/SimDesktopCommands.h"

#include "platform/runtime/GlobalQueue.h"
#include "platform/ControlCommands.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventJson.h"

namespace kestrilo::platform {

namespace {

using Json = nlohmann::json;
using Answer = ControlCommands::Answer;
using C = ControlCommands;

// The three keys are present in each answer, with swallowedBy null when the outcome names nobody.
// Both branches of the conditional are wrapped in Json because they must share one type; the
// writers below do the same.
Json outcomeJson(const SimInput::Outcome& outcome) {
    Json j = Json::object();
    j["delivered"] = outcome.delivered();
    j["swallowedBy"] = outcome.swallowedBy ? Json(*outcome.swallowedBy) : Json(nullptr);
    j["event"] = SimEventJson::write(outcome.event);
    return j;
}

// Answers when the event's road has ended, from a global queue so that the
// socket's loop (which may also run a tap) is never blocked.
void answerWhenDone(Future<SimInput::Outcome> future, C::Reply reply) {
    // The reply moves into the callback because this function may return before the event's road
    // has ended, and nothing else would keep the reply until then.
    future.then(GlobalQueue::get(QualityOfService::utility),
                [reply = std::move(reply)](std::optional<SimInput::Outcome> outcome) mutable {
                    // An empty optional brings no outcome to write, so the caller is told of an
                    // error instead of being left waiting. The return keeps the reply to a single
                    // call and guards the dereference below.
                    if (!outcome) {
                        reply(fail("the event was lost"));
                        return;
                    }
                    reply(outcomeJson(*outcome));
                });
}

// An absent text is written as null, neither dropped nor turned into an empty string, so a client
// can tell "not known" from "". An application with only pid 42 gives pid 42 and null for
// executable, name and bundleId.
Json appJson(const RunningApplication& app) {
    auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    return Json{{"pid", app.pid},
                {"executable", text(app.executablePath)},
                {"name", text(app.localizedName)},
                {"bundleId", text(app.bundleIdentifier)}};
}

// Reads the application of a "launch" request. A text key left out leaves its optional empty, and
// the first value that cannot be read ends the whole reading with its error.
std::expected<RunningApplication, Error> readApp(const Json& request) {
    auto pid = KESTRILO_TRY(C::integer(request, "pid"));
    // Checked before the cast to 32 bits, which would otherwise turn a larger number into some
    // other pid: 2147483647 passes, 2147483648 is refused.
    if (pid < 0 || pid > INT32_MAX) return fail("\"pid\" is out of range");
    RunningApplication app;
    app.pid = static_cast<std::int32_t>(pid);
    // Each pair ties a key to the member it fills, so the three optional texts share one loop.
    // Only the first pair spells out its type, and the braced ones after it take the same. The
    // pointers aim into the local app, which outlives the loop.
    for (auto [key, target] : {std::pair<const char*, std::optional<std::string>*>{"executable", &app.executablePath},
                               {"name", &app.localizedName},
                               {"bundleId", &app.bundleIdentifier}}) {
        if (!C::has(request, key)) continue;
        auto value = KESTRILO_TRY(C::string(request, key));
        *target = value;
    }
    return app;
}

// Reads [x, y, width, height], whole or fractional. The caller passes the name to use in the
// message as `what`. [0, 0, 1920, 1080] gives width 1920 and height 1080, while [0, 0, 1920] and
// [0, 0, "1920", 1080] are both refused.
std::expected<Rect, Error> readRect(const Json& value, const std::string& what) {
    // The size has to be known before the indexing below, since operator[] on a const array does
    // not check its bounds.
    if (!value.is_array() || value.size() != 4)
        return fail(what + " must be [x, y, width, height]");
    // get<double> throws on a text or a null, so each element is tested first and a bad one
    // becomes an ordinary error answer.
    for (const auto& n : value) {
        if (!n.is_number()) return fail(what + " must be [x, y, width, height]");
    }
    return Rect{value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()};
}

// Writes the order that readRect takes, so the two must change together.
Json rectJson(const Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

// Reads one entry of "setWindows". A key left out keeps what a new WindowInfo holds, so {} is a
// valid window, and setWindows then sees to its number.
std::expected<WindowInfo, Error> readWindow(const Json& w) {
    if (!w.is_object()) return fail("a window is an object");
    WindowInfo info;
    // A value that cannot be read as an integer and one outside 32 bits share one message here,
    // which is why the result is tested by hand. 0 passes, and setWindows takes it as "no number
    // given".
    if (C::has(w, "number")) {
        auto n = C::integer(w, "number");
        if (!n || *n < 0 || *n > UINT32_MAX) return fail("\"number\" is out of range");
        info.number = static_cast<std::uint32_t>(*n);
    }
    // Keys may be left out, as in the system's list.
    if (C::has(w, "pid")) {
        auto pid = KESTRILO_TRY(C::integer(w, "pid"));
        info.ownerPID = pid;
    }
    if (C::has(w, "layer")) {
        auto layer = KESTRILO_TRY(C::integer(w, "layer"));
        info.layer = layer;
    }
    if (C::has(w, "bounds")) {
        auto bounds = KESTRILO_TRY(readRect(w.at("bounds"), "\"bounds\""));
        info.bounds = bounds;
    }
    if (C::has(w, "owner")) {
        auto owner = KESTRILO_TRY(C::string(w, "owner"));
        info.ownerName = owner;
    }
    if (C::has(w, "onScreen")) {
        auto on = KESTRILO_TRY(C::boolean(w, "onScreen"));
        info.onScreen = on;
    }
    if (C::has(w, "desktopElement")) {
        auto d = KESTRILO_TRY(C::boolean(w, "desktopElement"));
        info.desktopElement = d;
    }
    return info;
}

// Uses the key names of readWindow. The optional members become null when empty; number, onScreen
// and desktopElement are plain values and are written as they are.
Json windowJson(const WindowInfo& w) {
    Json j = Json::object();
    j["number"] = w.number;
    j["pid"] = w.ownerPID ? Json(*w.ownerPID) : Json(nullptr);
    j["layer"] = w.layer ? Json(*w.layer) : Json(nullptr);
    j["bounds"] = w.bounds ? rectJson(*w.bounds) : Json(nullptr);
    j["owner"] = w.ownerName ? Json(*w.ownerName) : Json(nullptr);
    j["onScreen"] = w.onScreen;
    j["desktopElement"] = w.desktopElement;
    return j;
}

// Shared by "press" and "release". 0 and 31 pass; -1 and 32 are refused before the cast, which
// would turn -1 into 4294967295.
std::expected<std::uint32_t, Error> readButton(const Json& request) {
    auto button = KESTRILO_TRY(C::integer(request, "button"));
    if (button < 0 || button > 31) return fail("\"button\" must be 0 to 31");
    return static_cast<std::uint32_t>(button);
}

const char* locationName(EventTap::Location l) {
    switch (l) {
        case EventTap::Location::hid: return "hid";
        case EventTap::Location::session: return "session";
        case EventTap::Location::annotatedSession: return "annotatedSession";
    }
    // Reached only by a value that is none of the enumerators. A location added to the enum needs
    // its own case above, or it would be reported as "session".
    return "session";
}

}  // namespace

// A handler given to add receives a Reply that it may keep and call later, and each of its paths
// must use that Reply once; a handler given to addSync returns its Answer. A new command must push
// its subscription into subs as well, since the subscription is what keeps it registered.
std::vector<Subscription> SimDesktopCommands::registerAll(SimDesktop& desktop, ControlCommands& commands) {
    std::vector<Subscription> subs;
    // The handlers run after this function has returned, so they copy these pointers and capture
    // no local by reference.
    SimDesktop* d = &desktop;
    ControlCommands* registry = &commands;

    subs.push_back(commands.addSync("ping", "answers at once", [](const Json&) -> Answer {
        return Json{{"pong", true}};
    }));
    subs.push_back(commands.addSync("commands", "lists the commands", [registry](const Json&) -> Answer {
        Json list = Json::array();
        // The registry is read when the command runs, not when it is registered, so the answer
        // also names commands added later, such as those of the menu bar, which SimDesktop
        // registers after these.
        for (const auto& e : registry->list()) list.push_back(Json{{"name", e.name}, {"summary", e.summary}});
        return Json{{"commands", list}};
    }));

    // The mouse.
    subs.push_back(commands.add("press", "presses mouse button \"button\" (3 back, 4 forward)",
                                [d](const Json& request, C::Reply reply) {
                                    auto button = readButton(request);
                                    // A bad button is answered at once and nothing is sent. The
                                    // reply is either called here or moved into answerWhenDone,
                                    // not both.
                                    if (!button) return reply(std::unexpected(button.error()));
                                    answerWhenDone(d->input().pressButton(*button), std::move(reply));
                                }));
    subs.push_back(commands.add("release", "releases mouse button \"button\"",
                                [d](const Json& request, C::Reply reply) {
                                    auto button = readButton(request);
                                    if (!button) return reply(std::unexpected(button.error()));
                                    answerWhenDone(d->input().releaseButton(*button), std::move(reply));
                                }));
    subs.push_back(commands.add("move", "moves the mouse by \"dx\", \"dy\"", [d](const Json& request, C::Reply reply) {
        // Both values must be readable before the mouse moves, so a purely sideways move says
        // "dy": 0. If both are bad, the answer carries the error of "dx".
        auto dx = C::integer(request, "dx");
        auto dy = C::integer(request, "dy");
        if (!dx) return reply(std::unexpected(dx.error()));
        if (!dy) return reply(std::unexpected(dy.error()));
        answerWhenDone(d->input().moveMouse(*dx, *dy), std::move(reply));
    }));
    subs.push_back(commands.add("inject", "sends \"event\" from the hardware through the taps",
                                [d](const Json& request, C::Reply reply) {
                                    if (!C::has(request, "event")) return reply(fail("\"event\" is missing"));
                                    // Reading comes before the look for "location" below: read has
                                    // refused anything but an object by then, so contains asks a
                                    // real object.
                                    auto event = SimEventJson::read(request.at("event"));
                                    if (!event) return reply(std::unexpected(event.error()));
                                    // An event without a location happens where the cursor is. The
                                    // request is asked rather than the event, because the event's
                                    // Point does not show whether it was given: a location of [0,
                                    // 0] sent on purpose has to stay.
                                    if (!request.at("event").contains("location")) event->location = d->input().cursorPosition();
                                    answerWhenDone(d->input().inject(std::move(*event)), std::move(reply));
                                }));
    subs.push_back(commands.add("idle", "answers once every event so far has ended its road",
                                [d](const Json&, C::Reply reply) {
                                    // The answer carries no data; what counts is when it comes. A
                                    // script can send its events, wait for "idle" and then read
                                    // "delivered" or "posted". The callback runs on the utility
                                    // queue, like those of answerWhenDone.
                                    d->input().idle().then(GlobalQueue::get(QualityOfService::utility),
                                                           [reply = std::move(reply)](std::optional<Done>) mutable {
                                                               reply(Json::object());
                                                           });
                                }));

    // Records.
    subs.push_back(commands.addSync("posted", "the events the program posted, in order", [d](const Json&) -> Answer {
        Json events = Json::array();
        for (const auto& p : d->input().posted()) {
            Json e = SimEventJson::write(p.event);
            // Added beside the event's own keys. SimEventJson::read passes over keys it does not
            // know, so an entry of this list can be given to "inject" unchanged.
            e["postedAt"] = locationName(p.location);
            events.push_back(std::move(e));
        }
        return Json{{"events", events}};
    }));
    subs.push_back(commands.addSync("delivered", "the events the applications received, in order",
                                    [d](const Json&) -> Answer {
                                        Json events = Json::array();
                                        for (const auto& e : d->input().delivered()) events.push_back(SimEventJson::write(e));
                                        return Json{{"events", events}};
                                    }));
    subs.push_back(commands.addSync("clearRecords", "forgets posted and delivered events", [d](const Json&) -> Answer {
        d->input().clearRecords();
        // An empty object is the answer of commands that have nothing to report: getting it
        // instead of an error means that the command was carried out.
        return Json::object();
    }));

    // Taps.
    subs.push_back(commands.addSync("taps", "the event taps in road order", [d](const Json&) -> Answer {
        Json taps = Json::array();
        for (const auto& t : d->input().taps()) {
            // The id is the one "disableTap" expects. Placement and options are written as
            // booleans, so false stands for whatever is not headInsert or not listenOnly.
            taps.push_back(Json{{"id", t.id},
                                {"location", locationName(t.location)},
                                {"headInsert", t.placement == EventTap::Placement::headInsert},
                                {"listenOnly", t.options == EventTap::Options::listenOnly},
                                {"mask", t.mask},
                                {"enabled", t.enabled},
                                {"attached", t.attached}});
        }
        return Json{{"taps", taps}};
    }));
    subs.push_back(commands.addSync("disableTap", "disables tap \"id\" for \"reason\" \"timeout\" or \"userInput\"",
                                    [d](const Json& request) -> Answer {
                                        auto id = KESTRILO_TRY(C::integer(request, "id"));
                                        // "reason" may be left out and then means "timeout". The
                                        // default is wrapped in std::expected because both
                                        // branches of the conditional need the type that C::string
                                        // returns.
                                        auto reason = C::has(request, "reason") ? C::string(request, "reason")
                                                                                : std::expected<std::string, Error>("timeout");
                                        if (!reason) return std::unexpected(reason.error());
                                        // Left unset here because each branch below either sets it
                                        // or returns, so disableTap cannot receive an unset type.
                                        InputEventType type;
                                        if (*reason == "timeout") {
                                            type = InputEventType::tapDisabledByTimeout;
                                        } else if (*reason == "userInput") {
                                            type = InputEventType::tapDisabledByUserInput;
                                        } else {
                                            return fail("\"reason\" must be \"timeout\" or \"userInput\"");
                                        }
                                        // The sign is tested first, since the cast would turn -1
                                        // into 18446744073709551615. A negative id and one that
                                        // disableTap turns down get the same answer.
                                        if (id < 0 || !d->input().disableTap(static_cast<std::uint64_t>(id), type))
                                            return fail("no such tap");
                                        return Json::object();
                                    }));

    // The cursor.
    subs.push_back(commands.addSync("cursor", "the cursor position and whether it follows the mouse",
                                    [d](const Json&) -> Answer {
                                        Point p = d->input().cursorPosition();
                                        return Json{{"position", Json::array({p.x, p.y})},
                                                    {"attached", d->input().cursorAttached()}};
                                    }));
    subs.push_back(commands.addSync("setCursor", "puts the cursor at \"position\" [x, y]", [d](const Json& request) -> Answer {
        if (!C::has(request, "position")) return fail("\"position\" is missing");
        const Json& p = request.at("position");
        // The tests run from left to right and stop at the first that holds, so p[0] and p[1] are
        // looked at only in an array of two. [100, 200.5] passes; [100] and [100, null] do not.
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
            return fail("\"position\" must be [x, y]");
        d->input().setCursorPosition(Point{p[0].get<double>(), p[1].get<double>()});
        return Json::object();
    }));

    // Trust.
    subs.push_back(commands.addSync("trust", "grants (\"granted\": true) or revokes Accessibility trust; answers it",
                                    [d](const Json& request) -> Answer {
                                        // Without "granted" the command only reads the state. With
                                        // it, the change is made first, so the answer already
                                        // shows the new trust.
                                        if (C::has(request, "granted")) {
                                            auto granted = KESTRILO_TRY(C::boolean(request, "granted"));
                                            d->trust().setTrusted(granted);
                                        }
                                        return Json{{"trusted", d->trust().trusted()}, {"prompts", d->trust().promptCount()}};
                                    }));

    // Applications.
    subs.push_back(commands.addSync("launch", "starts an application: \"pid\", \"name\", \"executable\", \"bundleId\", \"activate\"",
                                    [d](const Json& request) -> Answer {
                                        auto app = KESTRILO_TRY(readApp(request));
                                        // A launched application comes to the front unless the
                                        // request says "activate": false. The whole request is
                                        // read before launch is called, so a bad value here starts
                                        // nothing.
                                        bool activate = true;
                                        if (C::has(request, "activate")) {
                                            auto a = KESTRILO_TRY(C::boolean(request, "activate"));
                                            activate = a;
                                        }
                                        d->apps().launch(app, activate ? SimWorkspace::Activation::bringToFront
                                                                        : SimWorkspace::Activation::leaveFront);
                                        // Echoes the application as read from the request, not as
                                        // the workspace lists it; "apps" gives the latter.
                                        return appJson(app);
                                    }));
    subs.push_back(commands.addSync("terminate", "ends the application \"pid\"", [d](const Json& request) -> Answer {
        auto pid = KESTRILO_TRY(C::integer(request, "pid"));
        // The range is tested first so that the cast cannot hit another application's pid. Unlike
        // "launch", which reports the range, this answers as for an unknown pid, and "activate"
        // does the same.
        if (pid < 0 || pid > INT32_MAX || !d->apps().terminate(static_cast<std::int32_t>(pid)))
            return fail("no such application");
        return Json::object();
    }));
    subs.push_back(commands.addSync("activate", "brings the application \"pid\" to the front", [d](const Json& request) -> Answer {
        auto pid = KESTRILO_TRY(C::integer(request, "pid"));
        if (pid < 0 || pid > INT32_MAX || !d->apps().activate(static_cast<std::int32_t>(pid)))
            return fail("no such application");
        return Json::object();
    }));
    subs.push_back(commands.addSync("frontmost", "the frontmost application, or null", [d](const Json&) -> Answer {
        auto front = d->apps().frontmostApplication();
        return Json{{"application", front ? appJson(*front) : Json(nullptr)}};
    }));
    subs.push_back(commands.addSync("apps", "the running applications", [d](const Json&) -> Answer {
        Json apps = Json::array();
        for (const auto& a : d->apps().runningApplications()) apps.push_back(appJson(a));
        return Json{{"applications", apps}};
    }));
    subs.push_back(commands.addSync("wake", "the computer woke from sleep", [d](const Json&) -> Answer {
        d->apps().wake();
        return Json::object();
    }));
    subs.push_back(commands.addSync("opened", "what the program asked to open, in order", [d](const Json&) -> Answer {
        Json list = Json::array();
        for (const auto& o : d->apps().opened()) {
            // Whatever is neither url nor file is written as "application", so a kind added to the
            // enum needs its own word here.
            const char* kind = o.kind == SimWorkspace::OpenRequest::Kind::url    ? "url"
                               : o.kind == SimWorkspace::OpenRequest::Kind::file ? "file"
                                                                                 : "application";
            list.push_back(Json{{"kind", kind}, {"target", o.target}, {"arguments", o.arguments}});
        }
        return Json{{"opened", list}};
    }));

    // Windows and displays.
    subs.push_back(commands.addSync("windows", "the window list, front to back", [d](const Json&) -> Answer {
        Json list = Json::array();
        for (const auto& w : d->windows().windows()) list.push_back(windowJson(w));
        return Json{{"windows", list}};
    }));
    subs.push_back(commands.addSync("setWindows", "replaces the window list: \"windows\" [{pid, layer, bounds [x,y,w,h], ...}]",
                                    [d](const Json& request) -> Answer {
                                        // The key is looked for first because at throws when it is
                                        // missing. An empty list passes and replaces the windows
                                        // with none.
                                        if (!C::has(request, "windows") || !request.at("windows").is_array())
                                            return fail("\"windows\" must be a list");
                                        // The new list is collected apart and handed over only
                                        // after the last entry has been read, so one bad window
                                        // leaves the current list as it was.
                                        std::vector<WindowInfo> windows;
                                        std::uint32_t next = 1;
                                        for (const auto& w : request.at("windows")) {
                                            auto info = KESTRILO_TRY(readWindow(w));
                                            // A window without a number gets one more than the
                                            // window before it, starting from 1. Three entries
                                            // with no number, number 7 and no number become 1, 7
                                            // and 8.
                                            if (info.number == 0) info.number = next;
                                            next = info.number + 1;
                                            windows.push_back(info);
                                        }
                                        d->windows().setWindows(std::move(windows));
                                        return Json::object();
                                    }));
    subs.push_back(commands.addSync("displays", "the active displays", [d](const Json&) -> Answer {
        Json list = Json::array();
        for (const auto& disp : d->windows().displays()) list.push_back(Json{{"id", disp.id}, {"bounds", rectJson(disp.bounds)}});
        return Json{{"displays", list}};
    }));
    subs.push_back(commands.addSync("setDisplays", "replaces the displays: \"displays\" [{id, bounds [x,y,w,h]}]",
                                    [d](const Json& request) -> Answer {
                                        if (!C::has(request, "displays") || !request.at("displays").is_array())
                                            return fail("\"displays\" must be a list");
                                        std::vector<SimWindowServer::Display> displays;
                                        for (const auto& disp : request.at("displays")) {
                                            // Unlike a window, a display gets no number made up
                                            // for it: "id" must be given and lie between 1 and
                                            // 4294967295.
                                            auto id = C::integer(disp, "id");
                                            if (!id || *id <= 0 || *id > UINT32_MAX)
                                                return fail("a display needs an \"id\" above 0");
                                            if (!disp.contains("bounds")) return fail("a display needs \"bounds\"");
                                            auto bounds = KESTRILO_TRY(readRect(disp.at("bounds"), "\"bounds\""));
                                            displays.push_back(SimWindowServer::Display{static_cast<std::uint32_t>(*id), bounds});
                                        }
                                        // Reached only when each display was read in full, so a
                                        // bad entry leaves the old displays in place.
                                        d->windows().setDisplays(std::move(displays));
                                        return Json::object();
                                    }));
    return subs;
}

}  // namespace kestrilo::platform
