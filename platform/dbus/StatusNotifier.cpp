/*
 * Exports one status item and its menu on the bus and brings what the panel's user does back to
 * the main loop. refresh() copies the item into a Snapshot on the main thread, and the bus thread
 * answers layouts and properties from that copy, so it never touches the live menu. Clicks,
 * activations and menu openings travel the other way as integer ids or plain tasks. The item
 * registers with the watcher once three things hold, in whatever order they come: start() has got
 * the bus name, a watcher is running, and a first refresh() has filled the item in.
 */
#include "platform/dbus/StatusNotifier.h"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "platform/dbus/GVariants.h"
#include "platform/dbus/PanelImage.h"

namespace kestrilo::platform::dbus {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

// start() picks the interfaces by position, the item first and the menu second, so their order
// here matters. GDBus checks incoming calls against this description, which is why method() can
// unpack its parameters without testing their types. A method or property added to the code must
// be added here too, or calls to it never arrive.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// One entry of the exported menu as the panel sees it.
struct Entry {
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool checked = false;
    bool checkable = false;
    bool submenu = false;
    // Ids of the entries below this one, in menu order; each is a key of Snapshot::entries.
    std::vector<int> children;
    // refresh() compares entries with this to decide whether the layout changed. A new field
    // counts by itself, and so does a change in the order of the children.
    friend bool operator==(const Entry&, const Entry&) = default;
};

// What the bus side answers from: a copy of the item and its menu, made on
// the main thread.
struct Snapshot {
    std::string title;
    std::string toolTip;
    std::vector<Image> images;  // the item's image first, then its other sizes
    bool templateImage = false;
    std::map<int, Entry> entries;  // 0: the menu itself
};

// dbusmenu reads an underscore as the mark of an access key.
std::string menuLabel(const std::string& title) {
    // Doubling it makes the panel show a plain underscore: "Save_as" goes out as "Save__as".
    std::string label;
    for (char c : title) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// The images as the item's pixmaps, one a size: ARGB, 32 bits a pixel in
// network order, coloured for the panel (PanelImage).
GVariant* pixmaps(const std::vector<Image>& sources, bool templateImage) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (const Image& source : sources) {
        // An image whose bytes do not fit its size is left out, since the host would read it by
        // its stated width and height: 2 by 1 pixels must come with exactly 8 bytes.
        if (source.width <= 0 || source.height <= 0 ||
            source.rgba.size() != static_cast<std::size_t>(source.width) * source.height * 4)
            continue;
        const Image image = PanelImage::of(source, templateImage);
        std::vector<std::uint8_t> argb(image.rgba.size());
        for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
            // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 255 go out as 255, 10,
            // 20, 30.
            argb[i] = image.rgba[i + 3];
            for (int c = 0; c < 3; ++c) argb[i + 1 + c] = image.rgba[i + c];
        }
        g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytesVariant(argb.data(), argb.size()));
    }
    return g_variant_builder_end(&list);
}

// Builds the property dictionary of one entry. An empty `wanted` asks for all properties, as
// dbusmenu has it; otherwise names outside the set are dropped. Properties at their dbusmenu
// default may be missing from the result, such as the toggle ones of an item without a mark.
GVariant* entryProperties(int id, const Entry& entry, const std::set<std::string>& wanted) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
        if (wanted.empty() || wanted.contains(name)) {
            g_variant_builder_add(&props, "{sv}", name, value);
        } else {
            // The value was already created by the caller. Sinking the floating reference and then
            // dropping it frees the value, which would leak otherwise.
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    // Id 0 is the menu itself, which has no label or state. Its one property says that it has
    // children to show.
    if (id == 0) {
        add("children-display", g_variant_new_string("submenu"));
    } else if (entry.separator) {
        add("type", g_variant_new_string("separator"));
    } else {
        add("label", stringVariant(menuLabel(entry.label)));
        add("enabled", g_variant_new_boolean(entry.enabled));
        add("visible", g_variant_new_boolean(TRUE));
        // A switch shows its box off as well as on; any other item shows a
        // mark only while checked, as in the desktop's own menus.
        if (entry.checkable || entry.checked) {
            add("toggle-type", g_variant_new_string("checkmark"));
            add("toggle-state", g_variant_new_int32(entry.checked ? 1 : 0));
        }
        if (entry.submenu) add("children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
}

// Builds the entry and its descendants down to `depth` levels: 0 gives the entry with an empty
// child list, 1 adds its direct children, and a negative depth has no limit and is passed down as
// -1. From the root with depth 1, a submenu entry appears with its "children-display" property but
// without its own items. The caller must hold the lock and have checked that `id` exists, as at()
// throws for an unknown one.
GVariant* layoutOf(const Snapshot& snapshot, int id, int depth, const std::set<std::string>& wanted) {
    const Entry& entry = snapshot.entries.at(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (int child : entry.children)
            if (snapshot.entries.contains(child))
                g_variant_builder_add(&children, "v", layoutOf(snapshot, child, depth < 0 ? -1 : depth - 1, wanted));
    }
    return g_variant_new("(i@a{sv}av)", id, entryProperties(id, entry, wanted), &children);
}

// The set owns copies of the strings, so the caller may release the variant as soon as this
// returns.
std::set<std::string> namesOf(GVariant* strings) {
    std::set<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.insert(name);
    return names;
}

}  // namespace

// One status item on the bus: its two objects, its name, its registration.
class BusStatusNotifier final : public StatusNotifier, public std::enable_shared_from_this<BusStatusNotifier> {
public:
    // `item` is kept as a bare pointer, so its owner must call detach() before the item goes.
    // Nothing reaches the bus yet: that begins with start().
    BusStatusNotifier(std::shared_ptr<BusThread> bus, std::shared_ptr<RunLoop> mainLoop, DbusMenuBar::Report report,
                   std::shared_ptr<DbusMenuBar::Responders> responders, std::string busName, StatusItem* item)
        : bus_(std::move(bus)),
          mainLoop_(std::move(mainLoop)),
          report_(std::move(report)),
          responders_(std::move(responders)),
          busName_(std::move(busName)),
          item_(item) {
        // An empty menu until the owner has filled the item in.
        snapshot_.entries[0] = {};
    }

    ~BusStatusNotifier() override {
        // Done on the bus thread because the callbacks registered with a bare `this` run there, so
        // none can be under way meanwhile. Each id is tested because start() may have stopped half
        // way or never have run.
        bus_->performAndWait([this] {
            GDBusConnection* connection = bus_->connection();
            if (watchId_) g_bus_unwatch_name(watchId_);
            if (ownerId_) g_bus_unown_name(ownerId_);
            if (itemObject_) g_dbus_connection_unregister_object(connection, itemObject_);
            if (menuObject_) g_dbus_connection_unregister_object(connection, menuObject_);
            if (node_) g_dbus_node_info_unref(node_);
        });
    }

    const std::string& busName() const override { return busName_; }

    // Bus thread.
    void start() override {
        GDBusConnection* connection = bus_->connection();
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(introspection, &error);
        if (!node_) {
            report_(std::string("status item: ") + (error ? error->message : "bad interface description"));
            if (error) g_error_free(error);
            return;
        }
        // One table serves both objects, as the callbacks are given the interface name. There is
        // no setter since the description has read-only properties alone.
        static const GDBusInterfaceVTable vtable{&BusStatusNotifier::onMethod, &BusStatusNotifier::onProperty, nullptr, {}};
        itemObject_ = g_dbus_connection_register_object(connection, itemPath, node_->interfaces[0], &vtable, this,
                                                         nullptr, &error);
        if (itemObject_)
            menuObject_ = g_dbus_connection_register_object(connection, menuPath, node_->interfaces[1], &vtable, this,
                                                             nullptr, &error);
        // An object that did get registered stays so until the destructor. The name is not claimed
        // after a failure, so the item never registers with a watcher.
        if (!itemObject_ || !menuObject_) {
            report_(std::string("status item: cannot export it: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
        }
        // Without queueing, a name held by another connection is reported as lost at once instead
        // of being granted at some later time. nameOwned_ then stays false, which holds the
        // registration back.
        ownerId_ = g_bus_own_name_on_connection(
            connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<BusStatusNotifier*>(self)->nameOwned_ = true;
                static_cast<BusStatusNotifier*>(self)->registerWithWatcher();
            },
            [](GDBusConnection*, const char* name, gpointer self) {
                auto* notifier = static_cast<BusStatusNotifier*>(self);
                // GDBus also calls this when the name could not be had in the first place. That is
                // reported once; afterwards a report needs a name that was held and then lost, so
                // repeated failures do not fill the log.
                if (notifier->nameOwned_ || !notifier->nameLost_) {
                    notifier->report_(std::string("status item: lost the bus name ") + name);
                    notifier->nameLost_ = true;
                }
                notifier->nameOwned_ = false;
            },
            this, nullptr);
        // The watch outlives a single watcher: when one stops and another starts, the item
        // registers again, since a new watcher knows nothing of earlier registrations.
        watchId_ = g_bus_watch_name_on_connection(
            connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, gpointer self) {
                static_cast<BusStatusNotifier*>(self)->watcher_ = true;
                static_cast<BusStatusNotifier*>(self)->registerWithWatcher();
            },
            [](GDBusConnection*, const char*, gpointer self) {
                auto* notifier = static_cast<BusStatusNotifier*>(self);
                notifier->watcher_ = false;
                notifier->tellPresence(StatusItem::Presence::notShown);
                if (!notifier->toldNoWatcher_) {
                    notifier->toldNoWatcher_ = true;
                    notifier->report_(
                        "status item: no StatusNotifierWatcher on the session bus, so no panel shows the item; the "
                        "settings page and a second launch still reach the program");
                }
            },
            this, nullptr);
    }

    // Main thread: copies the item and its menu; tells the panel what changed.
    void refresh() override {
        if (!item_) return;
        Snapshot next;
        // The title falls back to the tooltip, so an item without a description still has a name.
        // The same string is given out as the item's Id.
        next.title = item_->accessibilityDescription.empty() ? item_->toolTip : item_->accessibilityDescription;
        next.toolTip = item_->toolTip;
        next.images.push_back(item_->image);
        next.images.insert(next.images.end(), item_->representations.begin(), item_->representations.end());
        next.templateImage = item_->imageIsTemplate;
        // The lookup tables are rebuilt from the menu as it is now, so a late click on an item no
        // longer in it finds nothing. ids_ is kept, because items that remain must keep their
        // numbers.
        menus_.clear();
        items_.clear();
        next.entries[0] = {};
        if (item_->menu) copyMenu(*item_->menu, 0, next);
        bool iconChanged = false, toolTipChanged = false, titleChanged = false, layoutChanged = false;
        std::uint32_t revision = 0;
        {
            // The comparison, the new revision and the swap happen under one lock, so GetLayout
            // can never pair an old layout with a new revision. The revision rises for menu
            // changes alone: a new icon or tooltip leaves it as it was.
            std::lock_guard lock(mutex_);
            iconChanged = next.images != snapshot_.images || next.templateImage != snapshot_.templateImage;
            toolTipChanged = next.toolTip != snapshot_.toolTip;
            titleChanged = next.title != snapshot_.title;
            layoutChanged = next.entries != snapshot_.entries;
            if (layoutChanged) ++revision_;
            revision = revision_;
            snapshot_ = std::move(next);
        }
        // The first call goes on even when nothing differs from the empty snapshot, for instance
        // with an empty menu, because the task below is what sets filledIn_ and lets the item
        // register.
        const bool first = !refreshed_;
        refreshed_ = true;
        if (!first && !iconChanged && !toolTipChanged && !titleChanged && !layoutChanged) return;
        // The strong reference keeps the notifier alive until the task has run. By then the new
        // snapshot is in place, so a host that reads back on a signal gets the new values.
        bus_->perform([self = shared_from_this(), first, iconChanged, toolTipChanged, titleChanged, layoutChanged,
                       revision] {
            if (first) {
                // A host shows what it reads as the item registers: the item
                // registers once it is filled in, never empty.
                self->filledIn_ = true;
                self->registerWithWatcher();
            }
            GDBusConnection* connection = self->bus_->connection();
            auto emit = [&](const char* path, const char* interface, const char* name, GVariant* arguments) {
                g_dbus_connection_emit_signal(connection, nullptr, path, interface, name, arguments, nullptr);
            };
            if (iconChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
            if (toolTipChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
            if (titleChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
            // Parent 0 tells the panel to read the whole menu again; no smaller part is worked
            // out. The revision is the one this change produced, even if another refresh has come
            // since.
            if (layoutChanged) emit(menuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision, 0));
        });
    }

    // Main thread: the item is gone.
    void detach() override { item_ = nullptr; }

private:
    // Ids stay with their items for the life of the item, so that a panel's
    // click names the item it showed.
    int idOf(const MenuItem* item) {
        auto [at, inserted] = ids_.try_emplace(item, nextId_);
        if (inserted) ++nextId_;
        return at->second;
    }

    // Flattens the menu tree into entries linked by id, depth first. In a new item's first copy, a
    // menu of Open, a submenu Recent with one file, and Quit gives the ids 1, 2, 3 and 4: entry 0
    // has the children 1, 2 and 4, and entry 2 has the child 3.
    void copyMenu(const Menu& menu, int id, Snapshot& into) {
        for (const auto& item : menu.items) {
            const int child = idOf(item.get());
            into.entries[id].children.push_back(child);
            items_[child] = item;
            Entry entry{item->title, item->enabled, item->separator, item->checked, item->checkable,
                        item->submenu != nullptr, {}};
            // Stored before the recursion, which adds the children to this same entry. Storing it
            // afterwards would wipe them out.
            into.entries[child] = entry;
            if (item->submenu) {
                menus_[child] = item->submenu;
                copyMenu(*item->submenu, child, into);
            }
        }
    }

    // Main thread: the menu with `id` is about to open; answers whether the
    // panel must read it again.
    bool aboutToShow(int id) {
        // Held by a shared_ptr of its own, because refresh() clears menus_ and the update may
        // replace the item's menu. An id whose menu has gone answers false. Otherwise the owner's
        // update runs first, refresh() copies the result, and a risen revision shows that what the
        // panel has read is out of date.
        std::shared_ptr<Menu> menu;
        if (id == 0 && item_) {
            menu = item_->menu;
        } else if (auto found = menus_.find(id); found != menus_.end()) {
            menu = found->second.lock();
        }
        if (!menu) return false;
        std::uint32_t before = currentRevision();
        if (menu->menuNeedsUpdate) menu->menuNeedsUpdate(*menu);
        refresh();
        return currentRevision() != before;
    }

    // Main thread: the panel's user chose the item with `id`.
    void click(int id) {
        // The item is looked up and tested when the click runs, not when the panel sent it: one
        // that has since been removed, destroyed or disabled is passed over. The locked pointer
        // keeps the item alive while its own handler changes the menu.
        auto found = items_.find(id);
        if (found == items_.end()) return;
        auto item = found->second.lock();
        if (!item || item->separator || !item->enabled) return;
        if (item->target) {
            item->target();
        } else if (!item->action.empty()) {
            // The key window is asked first, and the application gets the action if there is no
            // such responder or it returned false. The local copy keeps the responders alive
            // during the call.
            auto responders = responders_;
            if (!(responders->keyWindow && responders->keyWindow(item->action)) && responders->application)
                responders->application(item->action);
        }
        // The handler may have changed a check mark or a title, so the panel is told without
        // waiting for the next opening.
        refresh();
    }

    std::uint32_t currentRevision() {
        std::lock_guard lock(mutex_);
        return revision_;
    }

    // Bus thread.
    void registerWithWatcher() {
        // Called whenever one of the three conditions becomes true, so the last of them to come
        // makes the call. Later calls register again, which is what a restarted watcher needs.
        if (!nameOwned_ || !watcher_ || !filledIn_) return;
        g_dbus_connection_call(
            bus_->connection(), watcherName, "/StatusNotifierWatcher", watcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The reply may come after the notifier has gone, so it holds a weak_ptr on the
                // heap, freed here on each path. With the notifier gone, the reply and the error
                // are still released.
                auto* weak = static_cast<std::weak_ptr<BusStatusNotifier>*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) g_variant_unref(reply);
                if (auto self = weak->lock()) {
                    if (error)
                        self->report_(std::string("status item: the StatusNotifierWatcher refused it: ") + error->message);
                    // A watcher that took the item is a panel that shows it,
                    // with its menu until it asks otherwise.
                    self->tellPresence(error ? StatusItem::Presence::notShown : StatusItem::Presence::shown);
                }
                if (error) g_error_free(error);
                delete weak;
            },
            new std::weak_ptr<BusStatusNotifier>(weak_from_this()));
    }

    // Returns the whole snapshot by value, so the caller works on it without holding the lock.
    Snapshot copy() {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }

    // A method call answered later, on the main loop; one that the main loop
    // no longer takes (the program is ending) is answered with an error
    // rather than left to time out.
    class PendingCall {
    public:
        // Takes over the duty to answer the invocation, which must be answered exactly once.
        // Copying is deleted, since two owners would answer twice; the waiters share one through a
        // shared_ptr.
        explicit PendingCall(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
        ~PendingCall() {
            if (invocation_)
                g_dbus_method_invocation_return_dbus_error(invocation_, "org.freedesktop.DBus.Error.Failed",
                                                           "the program is ending");
        }
        PendingCall(const PendingCall&) = delete;
        PendingCall& operator=(const PendingCall&) = delete;
        // Returning a value uses the invocation up. Clearing the pointer in the same step keeps
        // the destructor from answering it again, and also means that answer() may be called once
        // at most.
        void answer(GVariant* value) { g_dbus_method_invocation_return_value(std::exchange(invocation_, nullptr), value); }

    private:
        GDBusMethodInvocation* invocation_;
    };
    // Told on the main loop whether the menu it waited for changed.
    using ShowWaiter = std::function<void(bool changed)>;

    // The ids of the menus the panel may open: the item's own (0) and every
    // submenu. Under the lock.
    std::vector<int> menuIds() const {
        // The ids come out in rising order, because the entries are in a std::map.
        std::vector<int> ids;
        for (const auto& [id, entry] : snapshot_.entries)
            if (id == 0 || entry.submenu) ids.push_back(id);
        return ids;
    }

    // Bus thread: the menu `id` is to be brought up to date on the main loop
    // and `waiter` told. However many calls ask for it meanwhile, one update
    // is pending and answers them all.
    void showOnMain(int id, ShowWaiter waiter) {
        {
            // The first waiter for an id posts the task, and those that find others waiting just
            // join them. Three AboutToShow calls for menu 5 before the main loop gets there make
            // one task and three answers. The lock is let go before anything is posted.
            std::lock_guard lock(pendingLock_);
            auto& waiting = pendingShows_[id];
            waiting.push_back(std::move(waiter));
            if (waiting.size() > 1) return;
        }
        // A task the main loop drops unrun lets its waiters go (their calls
        // are answered with an error).
        struct Task {
            // A weak reference, so that a task waiting in the main loop does not keep the notifier
            // alive. If the notifier goes first, the waiters go with its pendingShows_ and their
            // calls get the error from ~PendingCall.
            std::weak_ptr<BusStatusNotifier> notifier;
            int id;
            bool ran = false;
            ~Task() {
                if (auto self = notifier.lock(); self && !ran) self->takeShows(id);
            }
        };
        // Shared, so that copies of the closure refer to one Task and its destructor runs once,
        // after the last of them.
        auto task = std::make_shared<Task>(weak_from_this(), id);
        mainLoop_->perform([task] {
            task->ran = true;
            auto self = task->notifier.lock();
            if (!self) return;
            // The waiters are taken before the update. A call that comes while the update runs
            // then finds no entry and posts a task of its own, instead of being answered by an
            // update that began before it.
            auto waiting = self->takeShows(task->id);
            const bool changed = self->aboutToShow(task->id);
            for (auto& waiter : waiting) waiter(changed);
        });
    }

    // Hands the waiters over by value, so that they are run or destroyed outside the lock.
    // Destroying one can send an error reply. An id with nobody waiting gives an empty list.
    std::vector<ShowWaiter> takeShows(int id) {
        std::lock_guard lock(pendingLock_);
        auto found = pendingShows_.find(id);
        if (found == pendingShows_.end()) return {};
        auto waiting = std::move(found->second);
        pendingShows_.erase(found);
        return waiting;
    }

    // Bus thread: tells the item's owner, on the main loop, whether a panel
    // shows it; each change once.
    void tellPresence(StatusItem::Presence presence) {
        // Compared on the bus thread, so the tasks are posted in the order of the changes. The
        // owner's callback is looked up when the task runs, and a detached item is told nothing.
        if (presence == presence_) return;
        presence_ = presence;
        mainLoop_->perform([weak = weak_from_this(), presence] {
            auto self = weak.lock();
            if (!self || !self->item_ || !self->item_->presenceChanged) return;
            // Copied before the call, as the callback may replace itself or change the item.
            auto told = self->item_->presenceChanged;
            told(presence);
        });
    }

    // Bus thread: the panel's user clicked the item itself.
    void activateOnMain() {
        mainLoop_->perform([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || !self->item_ || !self->item_->activate) return;
            // A copy: what it runs may change the item.
            auto activate = self->item_->activate;
            activate();
        });
    }

    // Bus thread: the panel's user chose these items; each runs once on the
    // main loop however often it was chosen meanwhile.
    void clickOnMain(const std::vector<int>& ids) {
        bool post = false;
        {
            // A task is posted only when the list goes from empty to filled. With 3 chosen and
            // then 3 and 5 before the main loop runs, the list is [3, 5] and the one task already
            // posted serves both. An empty `ids` posts nothing.
            std::lock_guard lock(pendingLock_);
            const bool idle = pendingClicks_.empty();
            for (int id : ids)
                if (std::find(pendingClicks_.begin(), pendingClicks_.end(), id) == pendingClicks_.end())
                    pendingClicks_.push_back(id);
            post = idle && !pendingClicks_.empty();
        }
        if (!post) return;
        mainLoop_->perform([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::vector<int> chosen;
            {
                std::lock_guard lock(self->pendingLock_);
                // The list is emptied before any click runs, so a choice made while they run
                // starts a new list with a task of its own. The lock is not held during the
                // clicks, which call the owner's code.
                chosen = std::exchange(self->pendingClicks_, {});
            }
            for (int id : chosen) self->click(id);
        });
    }

    static void onMethod(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<BusStatusNotifier*>(data)->method(interface, method, parameters, invocation);
    }

    // Runs on the bus thread and never waits for the main loop. Each branch must see to it that
    // the invocation is answered once, either here or through a PendingCall that a waiter holds;
    // otherwise the panel waits until its call times out.
    void method(const std::string& interface, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        if (interface == "org.kde.StatusNotifierItem") {
            // The item is all menu, and most panels open it on a click; one
            // that sends Activate instead (LXQt's, on a left click) gets the
            // item's activation. A panel that calls ContextMenu (swaybar's,
            // which draws no dbusmenu) asks the item to show its menu
            // itself, which it cannot: it gets the activation too (what the
            // menu's first item does), and the owner learns that the panel
            // shows no menu. A middle click (SecondaryActivate) and the
            // scroll wheel do nothing.
            if (method == "Activate") activateOnMain();
            if (method == "ContextMenu") {
                if (!toldContextMenu_) {
                    toldContextMenu_ = true;
                    report_("status item: the panel asks the item to show its menu itself (ContextMenu); it opens "
                            "the settings window instead, which offers what the menu does");
                }
                tellPresence(StatusItem::Presence::withoutMenu);
                activateOnMain();
            }
            // None of the item's methods returns a value, so the ones without an effect here get
            // the same empty reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (method == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            const auto wanted = namesOf(names);
            g_variant_unref(names);
            // Held until the reply is built, so that the revision and the layout belong together.
            // The test for `parent` comes first because layoutOf() throws for an id it does not
            // find.
            std::lock_guard lock(mutex_);
            if (!snapshot_.entries.contains(parent))
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                                  "no such menu item");
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", revision_, layoutOf(snapshot_, parent, depth, wanted)));
        } else if (method == "GetGroupProperties") {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(@ai@as)", &ids, &names);
            const auto wanted = namesOf(names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            {
                // Ids that are no longer in the menu are left out of the reply rather than failing
                // the whole call, since a panel may ask with ids from an older layout.
                std::lock_guard lock(mutex_);
                GVariantIter iter;
                g_variant_iter_init(&iter, ids);
                gint32 id = 0;
                while (g_variant_iter_next(&iter, "i", &id))
                    if (auto entry = snapshot_.entries.find(id); entry != snapshot_.entries.end())
                        g_variant_builder_add(&out, "(i@a{sv})", id, entryProperties(id, entry->second, wanted));
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (method == "GetProperty") {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            std::lock_guard lock(mutex_);
            auto entry = snapshot_.entries.find(id);
            GVariant* value = nullptr;
            if (entry != snapshot_.entries.end()) {
                // Builds a dictionary with the one property asked for and takes the value out of
                // it. The lookup returns a reference of its own, so the dictionary can go at once,
                // and the value is released after the reply has taken its own. An unknown id and a
                // property the entry does not have end in the same error.
                GVariant* props = g_variant_ref_sink(entryProperties(id, entry->second, {name}));
                value = g_variant_lookup_value(props, name, nullptr);
                g_variant_unref(props);
            }
            if (!value)
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                                  "no such property");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (method == "Event") {
            gint32 id = 0;
            const char* event = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
            // copy() has released its lock by the time the click is queued. Events other than
            // "clicked", such as "opened" or "hovered", get an empty reply and have no effect.
            if (!copy().entries.contains(id))
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                                  "no such menu item");
            // The panel does not wait for the item to run.
            if (std::string(event) == "clicked") clickOnMain({id});
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "EventGroup") {
            GVariant* events = nullptr;
            g_variant_get(parameters, "(@a(isvu))", &events);
            // One copy serves the whole group, so all its events are judged against the same menu.
            // With 1 to 4 in the menu, clicks on 3, 3 and 99 queue 3 once and return [99] as
            // errors. An unknown id is listed for each event that names it.
            const auto known = copy().entries;
            std::vector<int> clicks;  // each id once
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            GVariantIter iter;
            g_variant_iter_init(&iter, events);
            gint32 id = 0;
            const char* event = nullptr;
            while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
                if (!known.contains(id)) {
                    g_variant_builder_add(&errors, "i", id);
                } else if (std::string(event) == "clicked" &&
                           std::find(clicks.begin(), clicks.end(), id) == clicks.end()) {
                    clicks.push_back(id);
                }
            }
            g_variant_unref(events);
            clickOnMain(clicks);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        } else if (method == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            bool menu = false;
            {
                // The lock covers the lookup alone. showOnMain() takes pendingLock_, and the two
                // locks are never held together.
                std::lock_guard lock(mutex_);
                const auto menus = menuIds();
                menu = std::find(menus.begin(), menus.end(), id) != menus.end();
            }
            // What is no menu of ours needs no update.
            if (!menu) return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            // Shared because a std::function must be copyable and a PendingCall is not. If the
            // waiter is dropped without being run, the last reference goes and the panel gets an
            // error.
            auto call = std::make_shared<PendingCall>(invocation);
            showOnMain(id, [call](bool changed) { call->answer(g_variant_new("(b)", changed)); });
        } else if (method == "AboutToShowGroup") {
            // Each menu named is brought up to date once, however often it
            // is named; an id that names no item of ours is an error, told
            // once; an item that is no menu needs nothing.
            GVariant* ids = g_variant_get_child_value(parameters, 0);
            gsize count = 0;
            // Points into the data of `ids`, which must therefore live until the loop below has
            // ended.
            const auto* named = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
            std::vector<int> menus;
            std::vector<int> items;  // in order
            {
                std::lock_guard lock(mutex_);
                menus = menuIds();
                // Filled in the order of the map, hence sorted, as the binary search below
                // requires.
                items.reserve(snapshot_.entries.size());
                for (const auto& [id, entry] : snapshot_.entries) items.push_back(id);
            }
            // With menus 0 and 5 and a plain item 7, the ids 0, 5, 5, 7, 99, 99 give asked = [0,
            // 5] and unknown = [99]. Once every menu is in `asked` the size test skips the
            // searches, so a long list of repeats stays cheap.
            std::vector<int> asked;
            std::vector<gint32> unknown;
            std::unordered_set<gint32> told;
            for (gsize i = 0; i < count; ++i) {
                const gint32 id = named[i];
                if (!std::binary_search(items.begin(), items.end(), id)) {
                    if (told.insert(id).second) unknown.push_back(id);
                } else if (asked.size() < menus.size() && std::find(menus.begin(), menus.end(), id) != menus.end() &&
                           std::find(asked.begin(), asked.end(), id) == asked.end()) {
                    asked.push_back(id);
                }
            }
            g_variant_unref(ids);
            // Collects the results of several updates into one reply. Its waiters run on the main
            // loop, one after another, so the count and the list need no lock. If one is dropped
            // unrun the count never reaches zero, and the PendingCall answers with an error when
            // the last reference goes.
            struct Group {
                Group(GDBusMethodInvocation* invocation, std::size_t left, std::vector<gint32> unknown)
                    : call(invocation), left(left), unknown(std::move(unknown)) {}
                PendingCall call;
                std::size_t left;
                std::vector<gint32> unknown;
                std::vector<int> updated;
                void answer() {
                    GVariantBuilder updates;
                    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
                    for (int id : updated) g_variant_builder_add(&updates, "i", id);
                    GVariant* errors =
                        g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, unknown.data(), unknown.size(), sizeof(gint32));
                    call.answer(g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), errors));
                }
            };
            auto group = std::make_shared<Group>(invocation, asked.size(), std::move(unknown));
            // With nothing to update no waiter would ever run, so the reply goes out here with the
            // unknown ids alone.
            if (asked.empty()) return group->answer();
            for (int id : asked) {
                showOnMain(id, [group, id](bool changed) {
                    if (changed) group->updated.push_back(id);
                    // The last update sends the reply. With two menus asked for, `left` goes from
                    // 2 to 1 to 0, and `updated` holds those that changed.
                    if (--group->left == 0) group->answer();
                });
            }
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "no such method");
        }
    }

    static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                const char* property, GError** error, gpointer data) {
        return static_cast<BusStatusNotifier*>(data)->property(interface, property, error);
    }

    // An unknown name falls through to the error at the end; GDBus needs the error set whenever
    // null is returned.
    GVariant* property(const std::string& interface, const std::string& name, GError** error) {
        if (interface == "com.canonical.dbusmenu") {
            if (name == "Version") return g_variant_new_uint32(3);
            if (name == "TextDirection") return g_variant_new_string("ltr");
            if (name == "Status") return g_variant_new_string("normal");
            if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        } else {
            // A copy, so that turning the images into pixmaps does not hold up a refresh() on the
            // main thread.
            const Snapshot snapshot = copy();
            if (name == "Category") return g_variant_new_string("ApplicationStatus");
            if (name == "Id" || name == "Title") return stringVariant(snapshot.title);
            if (name == "Status") return g_variant_new_string("Active");
            if (name == "WindowId") return g_variant_new_int32(0);
            if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
                name == "AttentionMovieName" || name == "IconThemePath")
                return g_variant_new_string("");
            if (name == "IconPixmap") return pixmaps(snapshot.images, snapshot.templateImage);
            if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({}, false);
            // The fields are icon name, icon pixmaps, title and text. The tooltip goes into the
            // title and the rest stays empty.
            if (name == "ToolTip")
                return g_variant_new("(s@a(iiay)@ss)", "", pixmaps({}, false), stringVariant(snapshot.toolTip), "");
            // Tells hosts to open the menu on a click instead of sending Activate. method() still
            // handles Activate for those that send it.
            if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
            if (name == "Menu") return g_variant_new_object_path(menuPath);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name.c_str());
        return nullptr;
    }

    std::shared_ptr<BusThread> bus_;
    std::shared_ptr<RunLoop> mainLoop_;
    DbusMenuBar::Report report_;
    std::shared_ptr<DbusMenuBar::Responders> responders_;
    const std::string busName_;

    // Main thread.
    StatusItem* item_;
    std::map<const MenuItem*, int> ids_;
    // Weak, so that a menu the owner has dropped is freed; click() and aboutToShow() treat an
    // expired entry as no longer there.
    std::map<int, std::weak_ptr<MenuItem>> items_;
    std::map<int, std::weak_ptr<Menu>> menus_;
    // Starts at 1 because 0 stands for the menu itself.
    int nextId_ = 1;
    bool refreshed_ = false;

    // Both threads, under pendingLock_: the updates and clicks waiting for
    // the main loop.
    std::mutex pendingLock_;
    // An entry exists exactly while its update has yet to be taken up, so a first waiter in it
    // means that a task must be posted.
    std::map<int, std::vector<ShowWaiter>> pendingShows_;
    std::vector<int> pendingClicks_;

    // Both threads, under the lock.
    std::mutex mutex_;
    Snapshot snapshot_;
    std::uint32_t revision_ = 1;

    // Bus thread.
    GDBusNodeInfo* node_ = nullptr;
    guint itemObject_ = 0;
    guint menuObject_ = 0;
    guint ownerId_ = 0;
    guint watchId_ = 0;
    bool nameOwned_ = false;
    bool nameLost_ = false;
    bool watcher_ = false;
    bool toldNoWatcher_ = false;
    bool toldContextMenu_ = false;
    // Set by the task of the first refresh() and never cleared.
    bool filledIn_ = false;
    // Starts as shown, so a first registration that succeeds tells the owner nothing, while a
    // missing watcher or a refusal is a change and is told.
    StatusItem::Presence presence_ = StatusItem::Presence::shown;
};

// The item is neither exported nor filled in on return: start() must follow on the bus thread and
// refresh() on the main thread. It has to be held by a shared_ptr, since the tasks take their
// references from it.
std::shared_ptr<StatusNotifier> StatusNotifier::create(std::shared_ptr<BusThread> bus, std::shared_ptr<RunLoop> mainLoop,
                                                       DbusMenuBar::Report report,
                                                       std::shared_ptr<DbusMenuBar::Responders> responders,
                                                       std::string busName, StatusItem* item) {
    return std::make_shared<BusStatusNotifier>(std::move(bus), std::move(mainLoop), std::move(report),
                                               std::move(responders), std::move(busName), item);
}

}  // namespace kestrilo::platform::dbus
