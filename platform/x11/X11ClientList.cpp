#include "platform/x11/X11ClientList.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/x11/XcbSupport.h"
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

// The windows asked about in one go, and in one turn of the refreshing
// thread: enough that the requests fill the connection's buffers, few
// enough that the replies waiting stay small and the turn short.
constexpr std::size_t batch = 1024;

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
    std::unordered_map<std::int32_t, std::size_t> windowsOf;  // per process, of the windows asked about
    std::deque<WindowId> waiting;  // listed, not asked about yet, in the list's order
    std::size_t asked = 0;

    ~Impl() {
        if (c) xcb_disconnect(c);
    }

    std::optional<std::vector<WindowId>> readList() {
        // At most 65536 windows, as the rest of the desktop reads the list.
        auto reply = xcb::replyOf(c, xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 1 << 16));
        if (xcb_connection_has_error(c)) return std::nullopt;
        return xcb::longsOf(reply, XCB_ATOM_WINDOW).value_or(std::vector<WindowId>{});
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
                                                    xcb::textLength),
                                   xcb_get_property(c, 0, w, pid, XCB_ATOM_CARDINAL, 0, 1),
                                   xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                    xcb::textLength)});
            }
            xcb_flush(c);
            for (std::size_t i = start; i < end; ++i) {
                const auto& p = pending[i - start];
                WindowFacts facts;
                facts.machine = xcb::textOf(xcb::replyOf(c, p.machine));
                facts.pid = xcb::cardinalOf(xcb::replyOf(c, p.pid));
                facts.wmClass = xcb::textOf(xcb::replyOf(c, p.wmClass));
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
    impl->clientList = xcb::atom(impl->c, "_NET_CLIENT_LIST");
    impl->pid = xcb::atom(impl->c, "_NET_WM_PID");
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
    if (!left.empty() && !impl_->waiting.empty()) {
        // A window that left before it was asked about is not asked about.
        const std::unordered_set<WindowId> gone(left.begin(), left.end());
        std::erase_if(impl_->waiting, [&](WindowId w) { return gone.contains(w); });
    }
    if (!joined.empty()) {
        // Asked in the order of the list, so that launches are told in it.
        std::unordered_set<WindowId> fresh(joined.begin(), joined.end());
        for (const auto w : *windows)
            if (fresh.erase(w)) impl_->waiting.push_back(w);
    }

    std::vector<std::optional<RunningApplication>> gone;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto w : left) {
            auto found = impl_->known.find(w);
            if (found == impl_->known.end()) continue;
            gone.push_back(std::move(found->second));
            impl_->known.erase(found);
        }
        impl_->listed = std::move(*windows);
    }
    impl_->sorted = std::move(sorted);

    // A process runs while one of its windows is listed. Its count goes up
    // with the windows that joined first (those asked about in this turn),
    // then down with those that left, so that a window taking the place of
    // another of its process tells nothing.
    Changes changes = resume();
    for (auto& app : gone) {
        if (!app || app->pid <= 0) continue;
        const auto count = impl_->windowsOf.find(app->pid);
        if (count == impl_->windowsOf.end() || --count->second > 0) continue;
        impl_->windowsOf.erase(count);
        changes.ended.push_back(std::move(*app));
    }
    return changes;
}

bool X11ClientList::asking() const { return !impl_->waiting.empty(); }

X11ClientList::Changes X11ClientList::resume() {
    Changes changes;
    if (impl_->waiting.empty()) return changes;
    const auto count = std::min(batch, impl_->waiting.size());
    const std::vector<WindowId> next(impl_->waiting.begin(), impl_->waiting.begin() + static_cast<std::ptrdiff_t>(count));
    impl_->waiting.erase(impl_->waiting.begin(), impl_->waiting.begin() + static_cast<std::ptrdiff_t>(count));
    auto answers = impl_->ask(next);
    if (xcb_connection_has_error(impl_->c)) impl_->waiting.clear();  // nothing more will be answered
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& [w, app] : answers) impl_->known[w] = app;
    }
    for (auto& [w, app] : answers)
        if (app && app->pid > 0 && impl_->windowsOf[app->pid]++ == 0) changes.launched.push_back(*app);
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
