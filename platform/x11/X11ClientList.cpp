#include "platform/x11/X11ClientList.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/x11/XlibSupport.h"

namespace kestrilo::platform {

std::optional<RunningApplication> applicationOf(const WindowFacts& facts, const std::string& host) {
    RunningApplication app;
    if (facts.pid && (!facts.machine || *facts.machine == host)) app.pid = static_cast<std::int32_t>(*facts.pid);
    if (app.pid > 0) {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", error);
        if (!error) app.executablePath = exe.string();
    }
    if (facts.wmClass) {
        const auto windowClass = xlib::windowClassOf(*facts.wmClass);
        const std::string& name = windowClass.className.empty() ? windowClass.instance : windowClass.className;
        if (!name.empty()) {
            app.localizedName = name;
            app.bundleIdentifier = name;
        }
    }
    if (app.pid == 0 && !app.localizedName) return std::nullopt;
    return app;
}

namespace {

// The windows asked about in one go: enough that the requests fill the
// connection's buffers, few enough that the replies waiting stay small.
constexpr std::size_t batch = 1024;
// The longest text property read, in 32-bit units (as Xlib's reads).
constexpr std::uint32_t textLength = 1 << 14;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeReply>;

// The reply, or none when the window is gone or the connection is.
PropertyReply replyOf(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    PropertyReply reply(xcb_get_property_reply(c, cookie, &error));
    std::free(error);
    return reply;
}

std::optional<std::string> textOf(const PropertyReply& reply) {
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<std::int64_t> cardinalOf(const PropertyReply& reply) {
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace

struct X11ClientList::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;
    std::string host;

    // What applications() answers from, for any thread.
    mutable std::mutex mutex;
    std::vector<WindowId> listed;  // in the list's order
    std::unordered_map<WindowId, std::optional<RunningApplication>> known;

    // The refreshing thread's own.
    std::vector<WindowId> sorted;  // the listed windows, sorted and distinct
    std::unordered_map<std::int32_t, std::size_t> windowsOf;  // per process
    std::size_t asked = 0;

    ~Impl() {
        if (c) xcb_disconnect(c);
    }

    xcb_atom_t atom(const std::string& name) {
        auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
        std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::optional<std::vector<WindowId>> readList() {
        // At most 65536 windows, as the rest of the desktop reads the list.
        auto reply = replyOf(c, xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 1 << 16));
        if (xcb_connection_has_error(c)) return std::nullopt;
        std::vector<WindowId> windows;
        if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32) return windows;
        const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        windows.assign(items, items + xcb_get_property_value_length(reply.get()) / 4);
        return windows;
    }

    using Answer = std::pair<WindowId, std::optional<RunningApplication>>;

    // Every request of a batch goes out before the first reply is read.
    std::vector<Answer> ask(const std::vector<WindowId>& windows) {
        struct Pending {
            xcb_get_property_cookie_t machine, pid, wmClass;
        };
        std::vector<Answer> answers;
        std::vector<Pending> pending;
        for (std::size_t start = 0; start < windows.size(); start += batch) {
            const std::size_t end = std::min(windows.size(), start + batch);
            pending.clear();
            for (std::size_t i = start; i < end; ++i) {
                const auto w = windows[i];
                pending.push_back({xcb_get_property(c, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                    textLength),
                                   xcb_get_property(c, 0, w, pid, XCB_ATOM_CARDINAL, 0, 1),
                                   xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                    textLength)});
            }
            xcb_flush(c);
            for (std::size_t i = start; i < end; ++i) {
                const auto& p = pending[i - start];
                WindowFacts facts;
                facts.machine = textOf(replyOf(c, p.machine));
                facts.pid = cardinalOf(replyOf(c, p.pid));
                facts.wmClass = textOf(replyOf(c, p.wmClass));
                answers.emplace_back(windows[i], applicationOf(facts, host));
            }
            asked += end - start;
            if (xcb_connection_has_error(c)) break;
        }
        return answers;
    }
};

std::unique_ptr<X11ClientList> X11ClientList::open(const std::string& display, std::string host) {
    auto impl = std::make_unique<Impl>();
    int screen = 0;
    impl->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    if (xcb_connection_has_error(impl->c)) return nullptr;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
    for (int i = 0; i < screen && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return nullptr;
    impl->root = roots.data->root;
    impl->clientList = impl->atom("_NET_CLIENT_LIST");
    impl->pid = impl->atom("_NET_WM_PID");
    impl->host = std::move(host);
    if (impl->clientList == XCB_ATOM_NONE || impl->pid == XCB_ATOM_NONE) return nullptr;
    return std::unique_ptr<X11ClientList>(new X11ClientList(std::move(impl)));
}

X11ClientList::X11ClientList(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ClientList::~X11ClientList() = default;

X11ClientList::Changes X11ClientList::refresh() {
    auto windows = impl_->readList();
    if (!windows) return {};
    // Which windows joined and which left, from the ids alone: two sorted
    // lists compared, without touching what is known of the others.
    std::vector<WindowId> sorted = *windows;
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<WindowId> joined, left;
    std::ranges::set_difference(sorted, impl_->sorted, std::back_inserter(joined));
    std::ranges::set_difference(impl_->sorted, sorted, std::back_inserter(left));
    if (!joined.empty()) {
        // Asked in the order of the list, so that launches are told in it.
        std::unordered_set<WindowId> waiting(joined.begin(), joined.end());
        joined.clear();
        for (const auto w : *windows)
            if (waiting.erase(w)) joined.push_back(w);
    }
    auto answers = impl_->ask(joined);

    std::vector<std::optional<RunningApplication>> gone;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto w : left) {
            auto found = impl_->known.find(w);
            if (found == impl_->known.end()) continue;
            gone.push_back(std::move(found->second));
            impl_->known.erase(found);
        }
        for (const auto& [w, app] : answers) impl_->known[w] = app;
        impl_->listed = std::move(*windows);
    }
    impl_->sorted = std::move(sorted);

    // A process runs while one of its windows is listed. Its count goes up
    // with the windows that joined first, then down with those that left, so
    // that a window taking the place of another of its process tells nothing.
    Changes changes;
    for (auto& [w, app] : answers)
        if (app && app->pid > 0 && impl_->windowsOf[app->pid]++ == 0) changes.launched.push_back(*app);
    for (auto& app : gone) {
        if (!app || app->pid <= 0) continue;
        const auto count = impl_->windowsOf.find(app->pid);
        if (count == impl_->windowsOf.end() || --count->second > 0) continue;
        impl_->windowsOf.erase(count);
        changes.ended.push_back(std::move(*app));
    }
    return changes;
}

std::vector<X11ClientList::Listed> X11ClientList::applications() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Listed> apps;
    std::unordered_set<std::int32_t> seen;
    for (const auto w : impl_->listed) {
        const auto found = impl_->known.find(w);
        if (found == impl_->known.end() || !found->second || found->second->pid <= 0) continue;
        if (seen.insert(found->second->pid).second) apps.push_back({w, *found->second});
    }
    return apps;
}

std::size_t X11ClientList::windowsAsked() const { return impl_->asked; }

}  // namespace kestrilo::platform
