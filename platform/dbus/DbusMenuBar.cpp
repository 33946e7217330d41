#include "platform/dbus/DbusMenuBar.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/dbus/GVariants.h"
#include "platform/dbus/PanelImage.h"

namespace kestrilo::platform::dbus {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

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
    bool submenu = false;
    std::vector<int> children;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// What the bus side answers from: a copy of the item and its menu, made on
// the main thread.
struct Snapshot {
    std::string title;
    std::string toolTip;
    Image image;
    bool templateImage = false;
    std::map<int, Entry> entries;  // 0: the menu itself
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// dbusmenu reads an underscore as the mark of an access key.
std::string menuLabel(const std::string& title) {
    std::string label;
    for (char c : title) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// The image as the item's pixmap: ARGB, 32 bits a pixel in network order,
// coloured for the panel (PanelImage).
GVariant* pixmaps(const Image& source, bool templateImage, std::optional<bool> darkPanel) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (source.width > 0 && source.height > 0 &&
        source.rgba.size() == static_cast<std::size_t>(source.width) * source.height * 4) {
        const Image image = PanelImage::of(source, templateImage, darkPanel);
        std::vector<std::uint8_t> argb(image.rgba.size());
        for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
            argb[i] = image.rgba[i + 3];
            for (int c = 0; c < 3; ++c) argb[i + 1 + c] = image.rgba[i + c];
        }
        g_variant_builder_add(&list, "(ii@ay)", image.width, image.height, bytesVariant(argb.data(), argb.size()));
    }
    return g_variant_builder_end(&list);
}

GVariant* entryProperties(int id, const Entry& entry, const std::set<std::string>& wanted) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* name, GVariant* value) {
        if (wanted.empty() || wanted.contains(name)) {
            g_variant_builder_add(&props, "{sv}", name, value);
        } else {
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    if (id == 0) {
        add("children-display", g_variant_new_string("submenu"));
    } else if (entry.separator) {
        add("type", g_variant_new_string("separator"));
    } else {
        add("label", g_variant_new_string(menuLabel(entry.label).c_str()));
        add("enabled", g_variant_new_boolean(entry.enabled));
        add("visible", g_variant_new_boolean(TRUE));
        // An item whose state is off shows no mark at all, as in the
        // desktop's own menus.
        if (entry.checked) {
            add("toggle-type", g_variant_new_string("checkmark"));
            add("toggle-state", g_variant_new_int32(1));
        }
        if (entry.submenu) add("children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
}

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

std::set<std::string> namesOf(GVariant* strings) {
    std::set<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.insert(name);
    return names;
}

// The colour scheme the user chose, from the desktop portal's settings:
// whether the panel is dark, nothing when the user states no preference or
// no portal answers (the panel may then be either).
std::optional<bool> panelIsDark(GDBusConnection* connection) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Read answers the value wrapped once more in a variant.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(value);
        g_variant_unref(value);
        value = inner;
    }
    // 1 prefers dark, 2 light, 0 states no preference.
    std::optional<bool> dark;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        const auto scheme = g_variant_get_uint32(value);
        if (scheme == 1 || scheme == 2) dark = scheme == 1;
    }
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return dark;
}

}  // namespace

// One status item on the bus: its two objects, its name, its registration.
class StatusNotifier : public std::enable_shared_from_this<StatusNotifier> {
public:
    StatusNotifier(std::shared_ptr<BusThread> bus, std::shared_ptr<RunLoop> mainLoop, DbusMenuBar::Report report,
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

    ~StatusNotifier() {
        bus_->performAndWait([this] {
            GDBusConnection* connection = bus_->connection();
            if (watchId_) g_bus_unwatch_name(watchId_);
            if (ownerId_) g_bus_unown_name(ownerId_);
            if (itemObject_) g_dbus_connection_unregister_object(connection, itemObject_);
            if (menuObject_) g_dbus_connection_unregister_object(connection, menuObject_);
            if (node_) g_dbus_node_info_unref(node_);
        });
    }

    const std::string& busName() const { return busName_; }

    // Bus thread.
    void start() {
        GDBusConnection* connection = bus_->connection();
        darkPanel_ = panelIsDark(connection);
        GError* error = nullptr;
        node_ = g_dbus_node_info_new_for_xml(introspection, &error);
        if (!node_) {
            report_(std::string("status item: ") + (error ? error->message : "bad interface description"));
            if (error) g_error_free(error);
            return;
        }
        static const GDBusInterfaceVTable vtable{&StatusNotifier::onMethod, &StatusNotifier::onProperty, nullptr, {}};
        itemObject_ = g_dbus_connection_register_object(connection, itemPath, node_->interfaces[0], &vtable, this,
                                                         nullptr, &error);
        if (itemObject_)
            menuObject_ = g_dbus_connection_register_object(connection, menuPath, node_->interfaces[1], &vtable, this,
                                                             nullptr, &error);
        if (!itemObject_ || !menuObject_) {
            report_(std::string("status item: cannot export it: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            return;
        }
        ownerId_ = g_bus_own_name_on_connection(
            connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const char*, gpointer self) {
                static_cast<StatusNotifier*>(self)->nameOwned_ = true;
                static_cast<StatusNotifier*>(self)->registerWithWatcher();
            },
            [](GDBusConnection*, const char* name, gpointer self) {
                auto* notifier = static_cast<StatusNotifier*>(self);
                if (notifier->nameOwned_ || !notifier->nameLost_) {
                    notifier->report_(std::string("status item: lost the bus name ") + name);
                    notifier->nameLost_ = true;
                }
                notifier->nameOwned_ = false;
            },
            this, nullptr);
        watchId_ = g_bus_watch_name_on_connection(
            connection, watcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, gpointer self) {
                static_cast<StatusNotifier*>(self)->watcher_ = true;
                static_cast<StatusNotifier*>(self)->registerWithWatcher();
            },
            [](GDBusConnection*, const char*, gpointer self) {
                auto* notifier = static_cast<StatusNotifier*>(self);
                notifier->watcher_ = false;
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
    void refresh() {
        if (!item_) return;
        Snapshot next;
        next.title = item_->accessibilityDescription.empty() ? item_->toolTip : item_->accessibilityDescription;
        next.toolTip = item_->toolTip;
        next.image = item_->image;
        next.templateImage = item_->imageIsTemplate;
        menus_.clear();
        items_.clear();
        next.entries[0] = {};
        if (item_->menu) copyMenu(*item_->menu, 0, next);
        bool iconChanged = false, toolTipChanged = false, titleChanged = false, layoutChanged = false;
        std::uint32_t revision = 0;
        {
            std::lock_guard lock(mutex_);
            iconChanged = next.image != snapshot_.image || next.templateImage != snapshot_.templateImage;
            toolTipChanged = next.toolTip != snapshot_.toolTip;
            titleChanged = next.title != snapshot_.title;
            layoutChanged = next.entries != snapshot_.entries;
            if (layoutChanged) ++revision_;
            revision = revision_;
            snapshot_ = std::move(next);
        }
        if (!iconChanged && !toolTipChanged && !titleChanged && !layoutChanged) return;
        bus_->perform([self = shared_from_this(), iconChanged, toolTipChanged, titleChanged, layoutChanged, revision] {
            GDBusConnection* connection = self->bus_->connection();
            auto emit = [&](const char* path, const char* interface, const char* name, GVariant* arguments) {
                g_dbus_connection_emit_signal(connection, nullptr, path, interface, name, arguments, nullptr);
            };
            if (iconChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
            if (toolTipChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
            if (titleChanged) emit(itemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
            if (layoutChanged) emit(menuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision, 0));
        });
    }

    // Main thread: the item is gone.
    void detach() { item_ = nullptr; }

private:
    // Ids stay with their items for the life of the item, so that a panel's
    // click names the item it showed.
    int idOf(const MenuItem* item) {
        auto [at, inserted] = ids_.try_emplace(item, nextId_);
        if (inserted) ++nextId_;
        return at->second;
    }

    void copyMenu(const Menu& menu, int id, Snapshot& into) {
        for (const auto& item : menu.items) {
            const int child = idOf(item.get());
            into.entries[id].children.push_back(child);
            items_[child] = item;
            Entry entry{item->title, item->enabled, item->separator, item->checked, item->submenu != nullptr, {}};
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
        auto found = items_.find(id);
        if (found == items_.end()) return;
        auto item = found->second.lock();
        if (!item || item->separator || !item->enabled) return;
        if (item->target) {
            item->target();
        } else if (!item->action.empty()) {
            auto responders = responders_;
            if (!(responders->keyWindow && responders->keyWindow(item->action)) && responders->application)
                responders->application(item->action);
        }
        refresh();
    }

    std::uint32_t currentRevision() {
        std::lock_guard lock(mutex_);
        return revision_;
    }

    // Bus thread.
    void registerWithWatcher() {
        if (!nameOwned_ || !watcher_) return;
        g_dbus_connection_call(
            bus_->connection(), watcherName, "/StatusNotifierWatcher", watcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* weak = static_cast<std::weak_ptr<StatusNotifier>*>(data);
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) g_variant_unref(reply);
                if (auto self = weak->lock(); self && error)
                    self->report_(std::string("status item: the StatusNotifierWatcher refused it: ") + error->message);
                if (error) g_error_free(error);
                delete weak;
            },
            new std::weak_ptr<StatusNotifier>(weak_from_this()));
    }

    Snapshot copy() {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }

    // Hands a call to the main loop; the answer is given there. A call the
    // main loop no longer takes (the program is ending) is answered with an
    // error rather than left to time out.
    template <class Body>
    void onMain(GDBusMethodInvocation* invocation, Body body) {
        struct Pending {
            GDBusMethodInvocation* invocation;
            ~Pending() {
                if (invocation)
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                               "the program is ending");
            }
        };
        auto pending = std::make_shared<Pending>(invocation);
        mainLoop_->perform([weak = weak_from_this(), pending, body = std::move(body)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            GVariant* answer = body(*self);
            g_dbus_method_invocation_return_value(std::exchange(pending->invocation, nullptr), answer);
        });
    }

    void clickOnMain(std::vector<int> ids) {
        if (ids.empty()) return;
        mainLoop_->perform([weak = weak_from_this(), ids = std::move(ids)] {
            if (auto self = weak.lock())
                for (int id : ids) self->click(id);
        });
    }

    static void onMethod(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<StatusNotifier*>(data)->method(interface, method, parameters, invocation);
    }

    void method(const std::string& interface, const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        if (interface == "org.kde.StatusNotifierItem") {
            // The item is all menu: the panel opens the menu on a click.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (method == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* names = nullptr;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
            const auto wanted = namesOf(names);
            g_variant_unref(names);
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
            if (!copy().entries.contains(id))
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                                  "no such menu item");
            // The panel does not wait for the item to run.
            if (std::string(event) == "clicked") clickOnMain({id});
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "EventGroup") {
            GVariant* events = nullptr;
            g_variant_get(parameters, "(@a(isvu))", &events);
            const auto known = copy().entries;
            std::vector<int> clicks;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            GVariantIter iter;
            g_variant_iter_init(&iter, events);
            gint32 id = 0;
            const char* event = nullptr;
            while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
                if (!known.contains(id)) {
                    g_variant_builder_add(&errors, "i", id);
                } else if (std::string(event) == "clicked") {
                    clicks.push_back(id);
                }
            }
            g_variant_unref(events);
            clickOnMain(std::move(clicks));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        } else if (method == "AboutToShow") {
            gint32 id = 0;
            g_variant_get(parameters, "(i)", &id);
            onMain(invocation, [id](StatusNotifier& self) -> GVariant* {
                return g_variant_new("(b)", self.aboutToShow(id));
            });
        } else if (method == "AboutToShowGroup") {
            GVariant* ids = nullptr;
            g_variant_get(parameters, "(@ai)", &ids);
            std::vector<int> list;
            GVariantIter iter;
            g_variant_iter_init(&iter, ids);
            gint32 id = 0;
            while (g_variant_iter_next(&iter, "i", &id)) list.push_back(id);
            g_variant_unref(ids);
            onMain(invocation, [list](StatusNotifier& self) -> GVariant* {
                GVariantBuilder updates, errors;
                g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
                g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
                for (int id : list) {
                    if (id != 0 && !self.menus_.contains(id)) {
                        g_variant_builder_add(&errors, "i", id);
                    } else if (self.aboutToShow(id)) {
                        g_variant_builder_add(&updates, "i", id);
                    }
                }
                return g_variant_new("(aiai)", &updates, &errors);
            });
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "no such method");
        }
    }

    static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char* interface,
                                const char* property, GError** error, gpointer data) {
        return static_cast<StatusNotifier*>(data)->property(interface, property, error);
    }

    GVariant* property(const std::string& interface, const std::string& name, GError** error) {
        if (interface == "com.canonical.dbusmenu") {
            if (name == "Version") return g_variant_new_uint32(3);
            if (name == "TextDirection") return g_variant_new_string("ltr");
            if (name == "Status") return g_variant_new_string("normal");
            if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        } else {
            const Snapshot snapshot = copy();
            if (name == "Category") return g_variant_new_string("ApplicationStatus");
            if (name == "Id" || name == "Title") return g_variant_new_string(snapshot.title.c_str());
            if (name == "Status") return g_variant_new_string("Active");
            if (name == "WindowId") return g_variant_new_int32(0);
            if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
                name == "AttentionMovieName" || name == "IconThemePath")
                return g_variant_new_string("");
            if (name == "IconPixmap") return pixmaps(snapshot.image, snapshot.templateImage, darkPanel_);
            if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps({}, false, darkPanel_);
            if (name == "ToolTip")
                return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}, false, darkPanel_), snapshot.toolTip.c_str(), "");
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
    std::map<int, std::weak_ptr<MenuItem>> items_;
    std::map<int, std::weak_ptr<Menu>> menus_;
    int nextId_ = 1;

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
    std::optional<bool> darkPanel_;
};

DbusMenuBar::DbusMenuBar(MenuBar& desktopBar, std::shared_ptr<BusThread> session, std::shared_ptr<RunLoop> mainLoop,
                         Report report)
    : bar_(desktopBar), session_(std::move(session)), mainLoop_(std::move(mainLoop)), report_(std::move(report)) {}

DbusMenuBar::~DbusMenuBar() = default;

void DbusMenuBar::setApplicationResponder(Responder responder) {
    responders_->application = responder;
    bar_.setApplicationResponder(std::move(responder));
}

void DbusMenuBar::setKeyWindowResponder(Responder responder) {
    responders_->keyWindow = responder;
    bar_.setKeyWindowResponder(std::move(responder));
}

std::shared_ptr<StatusItem> DbusMenuBar::addStatusItem(double length) {
    auto* raw = new StatusItem;
    raw->length = length;
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++added_);
    auto notifier = std::make_shared<StatusNotifier>(session_, mainLoop_, report_, responders_, name, raw);
    // The item leaves the panel when its holder lets it go.
    struct Withdraw {
        std::shared_ptr<StatusNotifier> notifier;
        void operator()(StatusItem* item) {
            notifier->detach();
            delete item;
            notifier.reset();
        }
    };
    std::shared_ptr<StatusItem> item(raw, Withdraw{notifier});
    session_->perform([notifier] { notifier->start(); });
    std::erase_if(held_, [](const Held& h) { return h.item.expired(); });
    held_.push_back({item, notifier});
    bar_.adoptStatusItem(item);
    // The owner fills the item in after this returns; the panel gets it then.
    mainLoop_->perform([weak = std::weak_ptr<StatusNotifier>(notifier)] {
        if (auto notifier = weak.lock()) notifier->refresh();
    });
    return item;
}

void DbusMenuBar::statusItemChanged(StatusItem& item) {
    for (const auto& held : held_) {
        auto shown = held.item.lock();
        if (shown.get() != &item) continue;
        if (auto notifier = held.notifier.lock()) notifier->refresh();
    }
}

std::string DbusMenuBar::busName(std::size_t index) const {
    std::size_t at = 0;
    for (const auto& held : held_) {
        auto notifier = held.notifier.lock();
        if (!notifier || held.item.expired()) continue;
        if (at++ == index) return notifier->busName();
    }
    return {};
}

}  // namespace kestrilo::platform::dbus
