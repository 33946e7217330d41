/*
 * Reads a window list and the facts about its windows through XCB, splitting each request from the
 * reading of its reply. `open` connects, finds the root of the chosen screen and interns the atoms
 * once; `windows` then gives ids and `describe` turns ids into ListedWindow entries. `describe`
 * cuts its input into batches, and `describeBatch` takes each one through two rounds of requests,
 * where the replies of the first decide what the second asks. The connection, root, host name and
 * atoms sit in Impl and do not change after `open`, so the two calls need no fixed order.
 */
#include "platform/x11/X11WindowList.h"

#include <algorithm>

#include "platform/x11/XcbSupport.h"
#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

namespace {

// The windows asked about in one go: enough that the requests fill the
// connection's buffers, few enough that the replies waiting stay small.
constexpr std::size_t batch = 1024;
// The longest list of atoms or windows read, in 32-bit units.
constexpr std::uint32_t listLength = 1 << 16;

// A property that could not be read counts as not holding the atom, so callers need no check of
// their own.
bool holds(const std::optional<std::vector<std::uint32_t>>& atoms, xcb_atom_t wanted) {
    return atoms && std::ranges::find(*atoms, wanted) != atoms->end();
}

}  // namespace

struct X11WindowList::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::string host;
    struct {
        xcb_atom_t stacking, clients, state, fullscreen, hidden, type, dock, desktop, pid, name;
    } atoms{};

    // Also serves the early returns of `open`: xcb_connect gives a connection object even when it
    // fails, and that too has to be disconnected.
    ~Impl() {
        if (c) xcb_disconnect(c);
    }

    // An XCB connection error is permanent, so once this is true it stays true.
    bool lost() const { return xcb_connection_has_error(c) != 0; }

    // Reads at most listLength ids (65,536), from the bottom of the list; any beyond that are not
    // seen.
    std::optional<std::vector<WindowId>> rootList(xcb_atom_t property) {
        auto reply = xcb::replyOf(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, listLength));
        return xcb::longsOf(reply, XCB_ATOM_WINDOW);
    }

    std::optional<std::vector<WindowId>> children() {
        auto reply = xcb::replyOf<xcb_query_tree_reply_t>(c, xcb_query_tree(c, root), xcb_query_tree_reply);
        if (!reply) return std::nullopt;
        const auto* items = xcb_query_tree_children(reply.get());
        // The items lie inside the reply's own memory, so they are copied out before the reply is
        // freed.
        return std::vector<WindowId>(items, items + xcb_query_tree_children_length(reply.get()));
    }

    // One batch: first whether each window exists (its attributes and
    // size), then the rest for those that do.
    void describeBatch(std::span<const WindowId> windows, std::vector<ListedWindow>& out) {
        struct Exists {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
        };
        std::vector<Exists> asked;
        asked.reserve(windows.size());
        for (const auto w : windows) asked.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w)});
        xcb_flush(c);
        // The second round: eight cookies for each window found. A full batch of 1024 existing
        // windows makes 2048 requests in the first round and 8192 in this one.
        struct Found {
            ListedWindow window;
            xcb_translate_coordinates_cookie_t place;
            xcb_get_property_cookie_t state, type, machine, pid, wmClass, name, wmName;
        };
        std::vector<Found> found;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto attributes = xcb::replyOf<xcb_get_window_attributes_reply_t>(c, asked[i].attributes,
                                                                              xcb_get_window_attributes_reply);
            auto geometry = xcb::replyOf<xcb_get_geometry_reply_t>(c, asked[i].geometry, xcb_get_geometry_reply);
            // Both replies have been taken by now, so skipping the window leaves none waiting on
            // the connection.
            if (!attributes || !geometry) continue;
            const auto w = windows[i];
            Found f;
            f.window.window = w;
            // Only the size is final here. The geometry's own x and y are relative to the parent,
            // which may be a window manager's frame, so the position comes from the translation of
            // the window's origin to the root.
            f.window.bounds = Rect{0, 0, static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
            f.window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            f.place = xcb_translate_coordinates(c, w, root, 0, 0);
            f.state = xcb_get_property(c, 0, w, atoms.state, XCB_ATOM_ATOM, 0, listLength);
            f.type = xcb_get_property(c, 0, w, atoms.type, XCB_ATOM_ATOM, 0, listLength);
            f.machine = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                         xcb::textLength);
            f.pid = xcb_get_property(c, 0, w, atoms.pid, XCB_ATOM_CARDINAL, 0, 1);
            f.wmClass = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, xcb::textLength);
            f.name = xcb_get_property(c, 0, w, atoms.name, XCB_GET_PROPERTY_TYPE_ANY, 0, xcb::textLength);
            f.wmName = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, xcb::textLength);
            found.push_back(std::move(f));
        }
        xcb_flush(c);
        for (auto& f : found) {
            auto place = xcb::replyOf<xcb_translate_coordinates_reply_t>(c, f.place, xcb_translate_coordinates_reply);
            const auto state = xcb::longsOf(xcb::replyOf(c, f.state), XCB_ATOM_ATOM);
            const auto type = xcb::longsOf(xcb::replyOf(c, f.type), XCB_ATOM_ATOM);
            const auto machine = xcb::textOf(xcb::replyOf(c, f.machine));
            const auto pid = xcb::cardinalOf(xcb::replyOf(c, f.pid));
            const auto wmClass = xcb::textOf(xcb::replyOf(c, f.wmClass));
            auto title = xcb::textOf(xcb::replyOf(c, f.name));
            auto wmName = xcb::textOf(xcb::replyOf(c, f.wmName));
            // Tested only after every reply of this window has been collected, so that a dropped
            // window leaves no unread replies behind.
            if (!place) continue;  // gone meanwhile
            auto& w = f.window;
            w.bounds.x = place->dst_x;
            w.bounds.y = place->dst_y;
            w.fullscreen = holds(state, atoms.fullscreen);
            w.onScreen = w.onScreen && !holds(state, atoms.hidden);
            w.dock = holds(type, atoms.dock);
            w.desktop = holds(type, atoms.desktop);
            // A process id means something only on its own machine. A window that names no machine
            // is taken as local.
            if (!machine || *machine == host) w.pid = pid;
            if (wmClass) w.className = xlib::windowClassOf(*wmClass).className;
            w.title = title ? std::move(title) : std::move(wmName);
            out.push_back(std::move(w));
        }
    }
};

std::unique_ptr<X11WindowList> X11WindowList::open(const std::string& display, std::string host) {
    auto impl = std::make_unique<Impl>();
    int screen = 0;
    // An empty display name becomes null, which makes XCB use the DISPLAY variable. `screen`
    // receives the screen number in the name, such as 1 for ":0.1".
    impl->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    if (impl->lost()) return nullptr;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
    // Steps to that screen's root: for screen 1 of 2, one step takes `rem` from 2 to 1. A number
    // past the last screen runs `rem` down to 0, and the open fails.
    for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return nullptr;
    impl->root = roots.data->root;
    impl->host = std::move(host);
    auto& a = impl->atoms;
    const auto atom = [&](const char* name) { return xcb::atom(impl->c, name); };
    // Filled by position, so this order must match the order of the members in `atoms`.
    a = {atom("_NET_CLIENT_LIST_STACKING"), atom("_NET_CLIENT_LIST"), atom("_NET_WM_STATE"),
         atom("_NET_WM_STATE_FULLSCREEN"),  atom("_NET_WM_STATE_HIDDEN"), atom("_NET_WM_WINDOW_TYPE"),
         atom("_NET_WM_WINDOW_TYPE_DOCK"),  atom("_NET_WM_WINDOW_TYPE_DESKTOP"), atom("_NET_WM_PID"),
         atom("_NET_WM_NAME")};
    if (impl->lost()) return nullptr;
    return std::unique_ptr<X11WindowList>(new X11WindowList(std::move(impl)));
}

X11WindowList::X11WindowList(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11WindowList::~X11WindowList() = default;

std::optional<std::vector<X11WindowList::WindowId>> X11WindowList::windows() {
    if (impl_->lost()) return std::nullopt;
    // The fallbacks run only when a read gives no list at all; a list that is present but empty is
    // the answer.
    auto list = impl_->rootList(impl_->atoms.stacking);
    if (!list) list = impl_->rootList(impl_->atoms.clients);
    // No window manager: the root's children, bottom to top.
    if (!list) list = impl_->children();
    // A connection lost during the reads must not pass for an answer, so it is checked again.
    if (impl_->lost()) return std::nullopt;
    return list;
}

std::vector<ListedWindow> X11WindowList::describe(std::span<const WindowId> windows) {
    std::vector<ListedWindow> out;
    // 2500 windows go as 1024, 1024 and 452. If the connection is lost between batches, what was
    // described so far is returned.
    for (std::size_t start = 0; start < windows.size() && !impl_->lost(); start += batch)
        impl_->describeBatch(windows.subspan(start, std::min(batch, windows.size() - start)), out);
    return out;
}

}  // namespace kestrilo::platform
