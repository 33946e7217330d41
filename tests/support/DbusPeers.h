/*
 * A base peer opens a bus connection with its own thread, exports objects described in XML and
 * owns well-known names; the peers derived from it pass in a handler that runs on that bus thread.
 * The recording handlers store what arrives under a mutex, and the test's thread takes copies
 * through the accessors. Constructors export the object before they own the name, so a program
 * that sees the name appear finds the object behind it. Signals and calls go out from the test
 * through emit() and call(). On destruction, a peer whose handler uses its own members withdraws
 * before those members are gone.
 */
#pragma once
// The peers of a Linux desktop on a test's private buses, played with GDBus:
// a StatusNotifierWatcher that records the items registered and reads them
// as a panel does, a notification server that records notifications and
// lets the test invoke actions or dismiss them (and one that never answers),
// and logind with its
// PrepareForSleep signal. Each peer has its own connection and bus thread.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/dbus/BusThread.h"
#include "tests/support/DbusBuses.h"

namespace kestrilo::testing {

using platform::dbus::BusThread;

// One connection that may own names and export objects.
class DbusPeer {
public:
    using Method = std::function<void(const std::string& method, GVariant* parameters, GDBusMethodInvocation*)>;

    // A bus that cannot be opened is recorded as a test failure and leaves bus_ empty. withdraw()
    // copes with that, whereas the accessors and the calls built on them need an open bus.
    explicit DbusPeer(const std::string& address) {
        auto bus = BusThread::open(address, "test peer");
        if (!bus) {
            ADD_FAILURE() << bus.error().message;
            return;
        }
        bus_ = *bus;
    }
    // For a derived peer that has withdrawn already, this second call does nothing. It is the one
    // that counts for a peer without state of its own, such as FakeLogind.
    virtual ~DbusPeer() { withdraw(); }
    DbusPeer(const DbusPeer&) = delete;
    DbusPeer& operator=(const DbusPeer&) = delete;

    GDBusConnection* connection() const { return bus_->connection(); }
    const std::string& uniqueName() const { return bus_->uniqueName(); }

    // Owns `name`; answers once the bus has given it.
    bool own(const std::string& name) {
        // The request is made on the bus thread and returns before the bus has answered it. No
        // callbacks are given, so the result has to be looked up afterwards.
        bus_->performAndWait([&] {
            names_.push_back(g_bus_own_name_on_connection(connection(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                          nullptr, nullptr, nullptr, nullptr));
        });
        // Asks the bus who owns the name until it is this connection, for up to ten seconds. There
        // is no main loop to turn here, since the peer's own thread handles its traffic. False
        // means another connection kept the name or the bus did not answer in time.
        return eventually([&] { return ownerOf(name) == uniqueName(); });
    }

    // The unique name of the connection that owns `name`, or an empty string when nobody does or
    // the bus fails to answer within two seconds. A unique name is not empty, so own() cannot take
    // a failure for success.
    std::string ownerOf(const std::string& name) const {
        GVariant* reply = g_dbus_connection_call_sync(connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner",
                                                      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply) return {};
        const char* owner = nullptr;
        // "&s" lends a pointer into the reply, so the text is copied before the reply is released.
        g_variant_get(reply, "(&s)", &owner);
        std::string text = owner;
        g_variant_unref(reply);
        return text;
    }

    // Exports the first interface in `xml` at `path`; further interfaces in the same node would be
    // ignored. The handler takes over the invocation and has to answer it, at once or later, or
    // the caller waits until its time-out.
    void exportObject(const std::string& path, const std::string& xml, Method method) {
        // Stored before the object is registered, because a call may come in right after that and
        // the dispatcher looks its handler up with at(), which throws for an unknown path.
        methods_[path] = std::move(method);
        bus_->performAndWait([&] {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
            // A failed ASSERT returns from this lambda alone: bad XML fails the test and registers
            // nothing, but exportObject() itself goes on to return normally.
            ASSERT_NE(node, nullptr);
            nodes_.push_back(node);
            // One table serves all peers. Its function captures nothing, as a C callback must, so
            // the peer comes in through the user data given at registration.
            static const GDBusInterfaceVTable vtable{
                [](GDBusConnection*, const char*, const char* objectPath, const char*, const char* name,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<DbusPeer*>(data);
                    // A call dispatched after withdraw() stops here, before it can reach a handler
                    // whose captured peer is being destroyed.
                    if (self->withdrawn_) return;
                    self->methods_.at(objectPath)(name, parameters, invocation);
                },
                nullptr, nullptr, {}};
            objects_.push_back(g_dbus_connection_register_object(connection(), path.c_str(), node->interfaces[0],
                                                                 &vtable, this, nullptr, nullptr));
        });
    }

    // A call from this peer, answered or the error's text. Its time-out only
    // guards against a hang: a program that answers after a flood of calls
    // on a busy machine is still answering, and the test's own bound (CTest's
    // time-out) is the one that counts.
    static constexpr int callTimeoutMs = 60'000;
    // Holds the answer or the error's text. It owns the value and releases it when it goes; call()
    // hands it out in a unique_ptr, so that the release happens once.
    struct Reply {
        GVariant* value = nullptr;
        std::string error;
        ~Reply() {
            if (value) g_variant_unref(value);
        }
        explicit operator bool() const { return value != nullptr; }
    };
    // Blocks the calling thread until the answer or the time-out, so it belongs on the test's
    // thread: on the bus thread it would hold up this peer's own handlers. A floating `parameters`
    // is consumed. No reply type is demanded, so the caller must know the signature it unpacks.
    std::unique_ptr<Reply> call(const std::string& destination, const std::string& path, const std::string& interface,
                                const std::string& method, GVariant* parameters) const {
        auto reply = std::make_unique<Reply>();
        GError* error = nullptr;
        reply->value = g_dbus_connection_call_sync(connection(), destination.c_str(), path.c_str(), interface.c_str(),
                                                   method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                                                   nullptr, &error);
        if (error) {
            reply->error = error->message;
            g_error_free(error);
        }
        return reply;
    }

    // Broadcasts a signal, as no destination is named, and consumes a floating `arguments`.
    void emit(const std::string& path, const std::string& interface, const std::string& name, GVariant* arguments) {
        g_dbus_connection_emit_signal(connection(), nullptr, path.c_str(), interface.c_str(), name.c_str(), arguments,
                                      nullptr);
        // Sending merely queues the message; the flush waits until it has been written out. It
        // does not wait for a receiver to act on it, so tests still have to poll for the effect.
        g_dbus_connection_flush_sync(connection(), nullptr, nullptr);
    }

protected:
    // Unexports the peer's objects and gives up its names on the bus thread,
    // after which none of its methods runs: a peer with state of its own
    // calls it first thing in its destructor, before that state goes.
    void withdraw() {
        // Without a bus nothing was exported or owned, and there is no thread to run the work on.
        if (!bus_) return;
        // Waiting matters as much as the work: a handler already running on the bus thread ends
        // before this task starts, and none starts once withdrawn_ is set.
        bus_->performAndWait([this] {
            // The derived destructor and the base destructor may both come here; ids and nodes
            // must be released once only.
            if (withdrawn_) return;
            withdrawn_ = true;
            for (auto id : objects_) g_dbus_connection_unregister_object(bus_->connection(), id);
            for (auto id : names_) g_bus_unown_name(id);
            for (auto* node : nodes_) g_dbus_node_info_unref(node);
        });
    }

    // Open to derived peers, which run work of their own on the bus thread. It stays open after
    // withdraw(), so calls that were held can still be answered then.
    std::shared_ptr<BusThread> bus_;

private:
    bool withdrawn_ = false;  // on the bus thread
    std::map<std::string, Method> methods_;
    std::vector<guint> objects_;
    std::vector<guint> names_;
    // The parsed XML behind the registered objects, kept until withdraw() has unregistered them.
    std::vector<GDBusNodeInfo*> nodes_;
};

// The panel's side of the status items: the watcher they register with, and
// a host reading them and clicking their menus.
class FakeStatusWatcher : public DbusPeer {
public:
    explicit FakeStatusWatcher(const std::string& address) : DbusPeer(address) {
        exportObject("/StatusNotifierWatcher", R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            </interface></node>)xml",
                     [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                         const char* service = nullptr;
                         g_variant_get(parameters, "(&s)", &service);
                         {
                             std::lock_guard lock(mutex_);
                             // Recorded before the answer is sent, so an item whose registration
                             // call has returned is already listed in registered().
                             registered_.emplace_back(service);
                         }
                         g_dbus_method_invocation_return_value(invocation, nullptr);
                         // Sent after the registration's answer on the same connection, so the
                         // item receives that answer first and the GetAll second.
                         readAtRegistration(service);
                     });
        EXPECT_TRUE(own("org.kde.StatusNotifierWatcher"));
        // A panel reads the picture again when an item says it changed.
        bus_->performAndWait([this] {
            // Subscribed on the bus thread, so that the callback runs there too. No sender is
            // named: NewIcon from any item at this path is counted, and newIcons() is a total over
            // all items.
            newIconSubscription_ = g_dbus_connection_signal_subscribe(
                connection(), nullptr, "org.kde.StatusNotifierItem", "NewIcon", "/StatusNotifierItem", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
                    ++static_cast<FakeStatusWatcher*>(self)->newIcons_;
                },
                this, nullptr);
        });
    }
    ~FakeStatusWatcher() override {
        withdraw();
        // The callback uses this object, so it has to be unsubscribed before the members go. Done
        // on the thread that runs the callback, this cannot overlap with one in progress.
        bus_->performAndWait([this] { g_dbus_connection_signal_unsubscribe(connection(), newIconSubscription_); });
    }

    // How many NewIcon signals the items sent.
    int newIcons() const { return newIcons_; }

    std::vector<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }

    // What a host shows of an item from the moment it registers: its
    // properties, read once (GetAll) as the registration comes.
    struct FirstRead {
        std::string title;
        std::string toolTipTitle;
        std::size_t pixmaps = 0;
        bool operator==(const FirstRead&) const = default;
    };
    // Nothing until the GetAll sent at registration has come back, so a test polls for it.
    // `service` is the text the item registered with. A value with empty fields can also mean that
    // the read failed, because a failed read is stored as well.
    std::optional<FirstRead> firstRead(const std::string& service) const {
        std::lock_guard lock(firstReads_->mutex);
        const auto found = firstReads_->reads.find(service);
        if (found == firstReads_->reads.end()) return std::nullopt;
        return found->second;
    }

    // One property of the item registered as `service`.
    GVariant* itemProperty(const std::string& service, const std::string& name) const {
        auto reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
        if (!*reply) {
            ADD_FAILURE() << name << ": " << reply->error;
            return nullptr;
        }
        GVariant* value = nullptr;
        // Takes the value out of its variant box with a reference of its own, so it outlives the
        // reply released at the end of this method. The caller has to unref it.
        g_variant_get(reply->value, "(v)", &value);
        return value;  // the caller's
    }

    // The menu as a panel reads it, after AboutToShow: one row an entry.
    struct Row {
        // The id the program gave the entry; click() sends it back in the Event call.
        int id = 0;
        std::string label;  // "-" for a separator
        bool enabled = true;
        bool checked = false;
        // A check box drawn, ticked or not: toggle-type "checkmark" with a
        // toggle-state of 0 or 1 (without one the state is indeterminate).
        bool checkBox = false;
        bool operator==(const Row&) const = default;
    };
    // Announces the root menu, id 0, so that the program can bring it up to date, and then reads
    // it. A refused AboutToShow fails the test, but the layout is still read.
    std::vector<Row> openMenu(const std::string& service) const {
        auto shown = call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
        EXPECT_TRUE(*shown) << shown->error;
        return layout(service);
    }
    // Reads the menu without announcing it first. An error fails the test and gives no rows, which
    // looks the same as an empty menu to a caller that checks the rows alone.
    std::vector<Row> layout(const std::string& service) const {
        // Asks from the root (0) to any depth (-1), with an empty list of names, which stands for
        // all properties.
        auto reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        std::vector<Row> rows;
        if (!*reply) {
            ADD_FAILURE() << reply->error;
            return rows;
        }
        guint32 revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply->value, "(u@(ia{sv}av))", &revision, &root);
        GVariant* children = g_variant_get_child_value(root, 2);
        // Walks the root's direct children; entries inside a submenu do not become rows. Each
        // child comes boxed in a variant, so the box and its content are two references to
        // release.
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            Row row;
            GVariant* props = nullptr;
            g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
            const char* text = nullptr;
            // An entry without a "type" is an ordinary one. A separator gets a fixed label and
            // counts as disabled, whatever other properties it carries.
            if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") {
                row.label = "-";
                row.enabled = false;
            } else {
                if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
                // The menu protocol lets a program leave out properties that have their default,
                // so a missing "enabled" has to read as true.
                gboolean enabled = TRUE;
                if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
                // Starting from -1 keeps a missing state apart from an unticked 0. A "checkmark"
                // with state 1 gives checked and checkBox, with state 0 checkBox alone, and
                // without a state neither; a "radio" with state 1 gives checked but not checkBox.
                gint32 state = -1;
                const bool stated = g_variant_lookup(props, "toggle-state", "i", &state);
                row.checked = stated && state == 1;
                row.checkBox = g_variant_lookup(props, "toggle-type", "&s", &text) && std::string(text) == "checkmark" &&
                               (state == 0 || state == 1);
            }
            rows.push_back(row);
            g_variant_unref(props);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return rows;
    }
    // A click on the item itself: "Activate" (the left button on some
    // panels), "SecondaryActivate" (the middle one).
    bool activate(const std::string& service, const std::string& method) const {
        // The two numbers are the screen position of the click, which the interface asks for; any
        // point serves here.
        auto reply = call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10));
        EXPECT_TRUE(*reply) << reply->error;
        return static_cast<bool>(*reply);
    }
    // Clicks the entry labelled `label`, as the panel does.
    bool click(const std::string& service, const std::string& label) const {
        // Reads the layout afresh to turn the label into an id, and clicks the first entry that
        // matches. AboutToShow is not sent, so a test that depends on it calls openMenu() first.
        for (const auto& row : layout(service)) {
            if (row.label != label) continue;
            auto reply = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u));
            EXPECT_TRUE(*reply) << reply->error;
            return static_cast<bool>(*reply);
        }
        ADD_FAILURE() << "no entry \"" << label << "\"";
        return false;
    }

    // Calls `method` of the item's menu `count` times as a flooding peer
    // does: without waiting, and without asking for answers (the bus would
    // refuse more than a few waiting for theirs).
    void flood(const std::string& service, const std::string& method, const std::function<GVariant*()>& parameters,
               int count) {
        // Queues the messages in one go on the bus thread and returns without knowing whether the
        // program has handled any of them.
        bus_->performAndWait([&] {
            for (int i = 0; i < count; ++i) {
                GDBusMessage* message = g_dbus_message_new_method_call(service.c_str(), "/MenuBar",
                                                                       "com.canonical.dbusmenu", method.c_str());
                // The message takes over the body given to it, which is why `parameters` is a
                // function that makes a new value for each message. It runs on the bus thread.
                g_dbus_message_set_body(message, parameters());
                g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
                g_dbus_connection_send_message(connection(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                g_object_unref(message);
            }
        });
    }

private:
    // On the bus thread: the read of a host without waiting for its answer.
    void readAtRegistration(const std::string& service) {
        // Travels through the C callback as a raw pointer. It shares the map of reads rather than
        // pointing at the watcher, so a late answer has somewhere to go.
        struct Asked {
            std::shared_ptr<FirstReads> reads;  // the answer may come after the watcher is gone
            std::string service;
        };
        // Has to be asynchronous: this runs inside the registration handler, and a blocking call
        // would stop the watcher from taking other calls until the item answered.
        g_dbus_connection_call(
            connection(), service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
            callTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership back from the raw pointer, so the request is freed whether or
                // not a reply came.
                std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                FirstRead read;
                if (reply) {
                    GVariant* properties = g_variant_get_child_value(reply, 0);
                    const char* text = nullptr;
                    if (g_variant_lookup(properties, "Title", "&s", &text)) read.title = text;
                    // Naming the type makes a tooltip of another shape count as missing. In this
                    // tuple, child 2 is the title, after the icon name and the icon pictures.
                    if (GVariant* tip = g_variant_lookup_value(properties, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"))) {
                        g_variant_get_child(tip, 2, "&s", &text);
                        read.toolTipTitle = text;
                        g_variant_unref(tip);
                    }
                    if (GVariant* icon = g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
                        read.pixmaps = g_variant_n_children(icon);
                        g_variant_unref(icon);
                    }
                    g_variant_unref(properties);
                    g_variant_unref(reply);
                }
                std::lock_guard lock(asked->reads->mutex);
                // Stored even when the call failed, with empty fields, so a test waiting for
                // firstRead() sees an end to it. An item that registers again under the same text
                // replaces its earlier read.
                asked->reads->reads[asked->service] = read;
            },
            new Asked{firstReads_, service});
    }

    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    // Has a mutex of its own because it can outlive the watcher, and with it the watcher's mutex.
    struct FirstReads {
        std::mutex mutex;
        std::map<std::string, FirstRead> reads;
    };
    std::shared_ptr<FirstReads> firstReads_ = std::make_shared<FirstReads>();
    guint newIconSubscription_ = 0;
    // Raised on the bus thread and read on the test's thread, hence atomic.
    std::atomic<int> newIcons_ = 0;
};

// The interface a notification server exports at /org/freedesktop/Notifications.
inline constexpr const char* notificationsInterface = R"xml(<node><interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    </interface></node>)xml";

// A notification server that records what it was asked.
class FakeNotificationServer : public DbusPeer {
public:
    // One Notify call as it was received, with the id that was answered. A replacement is a new
    // record, so the same id may occur in several of them.
    struct Shown {
        std::uint32_t id = 0;
        std::string application;
        std::uint32_t replaces = 0;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label...
        std::int32_t timeout = -1;
        // Empty when no image was sent. An image in a layout the server does not take has its size
        // here but no pixels.
        std::optional<platform::Image> image;
        std::string icon;          // app_icon
        std::string desktopEntry;  // the "desktop-entry" hint
    };

    FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities = {"actions", "body"})
        : DbusPeer(address), capabilities_(std::move(capabilities)) {
        exportObject("/org/freedesktop/Notifications", notificationsInterface,
                     [this](const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
                         handle(method, parameters, invocation);
                     });
        EXPECT_TRUE(own("org.freedesktop.Notifications"));
    }
    ~FakeNotificationServer() override { withdraw(); }

    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // The ids the program asked to close, in order. Notifications ended through dismiss() or
    // expire() are not among them.
    std::vector<std::uint32_t> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::set<std::uint32_t> onScreen() const {
        std::lock_guard lock(mutex_);
        return onScreen_;
    }

    // Only sends the signal: the notification stays on screen until it is dismissed, expired or
    // closed, and `id` is not checked against those shown.
    void invoke(std::uint32_t id, const std::string& key) {
        emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
             g_variant_new("(us)", id, key.c_str()));
    }
    // Closed by the user (reason 2), or because its time was up (reason 1).
    void dismiss(std::uint32_t id) { closeItself(id, 2u); }
    void expire(std::uint32_t id) { closeItself(id, 1u); }

private:
    void closeItself(std::uint32_t id, std::uint32_t reason) {
        {
            // Taken off the screen before the signal goes out, so a program that reacts by
            // replacing this id already gets a new one. The lock is released before emit(), which
            // blocks on its flush while the handlers on the bus thread may need the mutex.
            std::lock_guard lock(mutex_);
            onScreen_.erase(id);
        }
        emit("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed",
             g_variant_new("(uu)", id, reason));
    }

    // Runs on the bus thread. These four names cover the exported XML, and GDBus itself turns away
    // methods that are not in it, so no invocation is left unanswered.
    void handle(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (method == "GetCapabilities") {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& c : capabilities_) g_variant_builder_add(&list, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
        } else if (method == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        } else if (method == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            {
                std::lock_guard lock(mutex_);
                // Recorded even if the id is unknown or already gone, so a test can see
                // superfluous requests as well.
                closed_.push_back(id);
                onScreen_.erase(id);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (method == "Notify") {
            Shown s;
            const char *application, *icon, *summary, *body;
            GVariant *actions, *hints;
            // The strings are borrowed from `parameters` and copied below, while "@as" and
            // "@a{sv}" hand over references that are released further down.
            g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &application, &s.replaces, &icon, &summary, &body,
                          &actions, &hints, &s.timeout);
            s.application = application;
            s.icon = icon;
            s.summary = summary;
            s.body = body;
            const char* text = nullptr;
            GVariantIter iter;
            g_variant_iter_init(&iter, actions);
            while (g_variant_iter_next(&iter, "&s", &text)) s.actions.emplace_back(text);
            if (const char* entry = nullptr; g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.desktopEntry = entry;
            if (GVariant* data = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
                platform::Image image;
                gint32 stride = 0, bits = 0, channels = 0;
                gboolean alpha = FALSE;
                GVariant* bytes = nullptr;
                g_variant_get(data, "(iiibii@ay)", &image.width, &image.height, &stride, &alpha, &bits, &channels,
                              &bytes);
                gsize size = 0;
                const auto* raw = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
                // Takes 8-bit RGBA without padding between rows only: a width of 16 needs a stride
                // of 64. For anything else the pixels stay empty, which a test can tell from an
                // image that was taken. The copy comes before `bytes`, which owns the memory, is
                // released.
                if (alpha && bits == 8 && channels == 4 && stride == image.width * 4) image.rgba.assign(raw, raw + size);
                s.image = image;
                g_variant_unref(bytes);
                g_variant_unref(data);
            }
            g_variant_unref(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(mutex_);
                // Keeps the id only if the notification to replace is still on screen. The first
                // Notify gets 1, and one replacing 1 keeps 1; after dismiss(1), another replacing
                // 1 gets 2. Counting up before use keeps 0 free, which in `replaces` means a new
                // notification.
                s.id = s.replaces && onScreen_.contains(s.replaces) ? s.replaces : ++lastId_;
                onScreen_.insert(s.id);
                shown_.push_back(s);
            }
            // Answered after the record is stored, so a program that has the id is sure to be
            // found in shown().
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
        }
    }

    std::vector<std::string> capabilities_;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<std::uint32_t> closed_;
    std::set<std::uint32_t> onScreen_;
    std::uint32_t lastId_ = 0;
};

// A notification server that takes every call and never answers: each
// waits until the caller's time-out. The calls still held get an error when
// it goes.
class SilentNotificationServer : public DbusPeer {
public:
    explicit SilentNotificationServer(const std::string& address) : DbusPeer(address) {
        exportObject("/org/freedesktop/Notifications", notificationsInterface,
                     [this](const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
                         std::lock_guard lock(mutex_);
                         // Keeping the invocation is what leaves the caller waiting. It stays
                         // owned by the list until the destructor answers it.
                         held_.emplace_back(method, invocation);
                     });
        EXPECT_TRUE(own("org.freedesktop.Notifications"));
    }
    ~SilentNotificationServer() override {
        // No call is taken once the held ones are answered.
        withdraw();
        bus_->performAndWait([this] {
            std::lock_guard lock(mutex_);
            // Answering gives up the invocation's reference, so the list is cleared straight after
            // and holds no pointer to a finished call.
            for (auto& [method, invocation] : held_)
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
            held_.clear();
        });
    }

    // How many calls of `method` came.
    std::size_t calls(const std::string& method) const {
        std::lock_guard lock(mutex_);
        // Counting the held calls counts all that came, because none leaves the list before the
        // destructor.
        return static_cast<std::size_t>(
            std::ranges::count_if(held_, [&](const auto& call) { return call.first == method; }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, GDBusMethodInvocation*>> held_;
};

// The desktop portal's file chooser: records each OpenFile and answers it
// with the path the test chose, or cancels it.
class FakeFilePortal : public DbusPeer {
public:
    struct Asked {
        std::string title;
        bool directory = false;
        std::string currentFolder;
        // One entry per filter: its name, then its patterns as pairs of kind and text, where the
        // portal uses kind 0 for a glob and 1 for a MIME type.
        std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, std::string>>>> filters;
        std::string handle;
    };

    explicit FakeFilePortal(const std::string& address) : DbusPeer(address) {
        exportObject("/org/freedesktop/portal/desktop", R"xml(<node><interface name="org.freedesktop.portal.FileChooser">
            <method name="OpenFile">
              <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
              <arg type="o" direction="out"/>
            </method></interface></node>)xml",
                     [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                         handle(parameters, invocation);
                     });
        EXPECT_TRUE(own("org.freedesktop.portal.Desktop"));
    }
    ~FakeFilePortal() override { withdraw(); }

    // The next request's answer: a path, or nothing to cancel.
    void answerWith(std::optional<std::string> path) {
        // Holds for later requests too, until it is set again; before the first call, requests are
        // cancelled. The path must be absolute, as g_filename_to_uri() gives null for a relative
        // one.
        std::lock_guard lock(mutex_);
        answer_ = std::move(path);
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // Runs with each request's path just before the portal answers it.
    void beforeEachAnswer(std::function<void(const std::string& handle)> work) {
        // The work runs on the bus thread without the mutex held, so it may call asked(). By then
        // the answer has been picked, so an answerWith() from inside it affects the next request.
        std::lock_guard lock(mutex_);
        beforeAnswer_ = std::move(work);
    }
    // An older portal: the handle token is ignored and the answer comes on a
    // request path of the portal's own, the one OpenFile returns.
    std::atomic<bool> ownRequestPaths{false};
    // The user never answers: every chooser stays open.
    std::atomic<bool> leaveOpen{false};

private:
    void handle(GVariant* parameters, GDBusMethodInvocation* invocation) {
        Asked asked;
        const char *parent, *title;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
        asked.title = title;
        // Stays in place when the request has no "handle_token", since a failed lookup leaves the
        // variable as it was.
        const char* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        gboolean directory = FALSE;
        if (g_variant_lookup(options, "directory", "b", &directory)) asked.directory = directory;
        const char* folder = nullptr;
        if (g_variant_lookup(options, "current_folder", "^&ay", &folder)) asked.currentFolder = folder;
        if (GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
            GVariantIter iter;
            g_variant_iter_init(&iter, filters);
            const char* name = nullptr;
            GVariantIter* kinds = nullptr;
            while (g_variant_iter_next(&iter, "(&sa(us))", &name, &kinds)) {
                asked.filters.push_back({name, {}});
                guint32 kind = 0;
                const char* text = nullptr;
                while (g_variant_iter_next(kinds, "(u&s)", &kind, &text)) asked.filters.back().second.emplace_back(kind, text);
                g_variant_iter_free(kinds);
            }
            g_variant_unref(filters);
        }
        g_variant_unref(options);
        // The portal builds the request path from the caller's unique name without its colon and
        // with dots made into underscores: ":1.42" with token "t" gives ".../request/1_42/t". A
        // client can work this out itself and subscribe before it calls.
        std::string sender = g_dbus_method_invocation_get_sender(invocation) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        asked.handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" +
                       (ownRequestPaths ? "portal" + std::to_string(asked_.size() + 1) : std::string(token));
        std::optional<std::string> answer;
        std::function<void(const std::string&)> beforeAnswer;
        {
            // Records the request and copies what is needed for the answer in one go, so that the
            // caller's work and the signal below run without the lock.
            std::lock_guard lock(mutex_);
            asked_.push_back(asked);
            answer = answer_;
            beforeAnswer = beforeAnswer_;
        }
        // Returned ahead of the Response, since a client that did not foresee the path learns only
        // from this which request to listen to.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", asked.handle.c_str()));
        if (leaveOpen) return;
        if (beforeAnswer) beforeAnswer(asked.handle);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (answer) {
            gchar* uri = g_filename_to_uri(answer->c_str(), nullptr, nullptr);
            const gchar* uris[] = {uri, nullptr};
            g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
            g_free(uri);
        }
        // Code 0 means the user chose and 1 that the user cancelled; a cancelled request carries
        // no results.
        emit(asked.handle, "org.freedesktop.portal.Request", "Response",
             g_variant_new("(ua{sv})", answer ? 0u : 1u, &results));
    }

    mutable std::mutex mutex_;
    std::optional<std::string> answer_;
    std::vector<Asked> asked_;
    std::function<void(const std::string&)> beforeAnswer_;
};

// The desktop portal's settings, as far as the colour scheme goes: Read of
// org.freedesktop.appearance color-scheme answers `scheme` (0 no
// preference, 1 dark, 2 light), wrapped once more as the portal does; at
// once, or only when the test says so (a portal busy starting).
class FakeSettingsPortal : public DbusPeer {
public:
    enum class Answer { atOnce, whenTold };

    FakeSettingsPortal(const std::string& address, std::uint32_t scheme, Answer answer = Answer::atOnce)
        : DbusPeer(address), scheme_(scheme), answer_(answer) {
        exportObject("/org/freedesktop/portal/desktop", R"xml(<node><interface name="org.freedesktop.portal.Settings">
            <method name="Read">
              <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
            </method></interface></node>)xml",
                     [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                         const char *space, *key;
                         g_variant_get(parameters, "(&s&s)", &space, &key);
                         // Other settings are refused at once, even when the portal holds its
                         // answers back, so held() counts reads of the colour scheme alone.
                         if (std::string(space) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
                             g_dbus_method_invocation_return_dbus_error(
                                 invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
                             return;
                         }
                         std::lock_guard lock(mutex_);
                         if (answer_ == Answer::atOnce) {
                             reply(invocation);
                         } else {
                             // The caller goes on waiting until answerHeld() or the destructor
                             // replies.
                             held_.push_back(invocation);
                         }
                     });
        EXPECT_TRUE(own("org.freedesktop.portal.Desktop"));
    }
    ~FakeSettingsPortal() override {
        // Withdrawing first means no Read can join the list any more. The bus is still open
        // afterwards, so the held ones get a proper answer rather than waiting for their time-out.
        withdraw();
        answerHeld();
    }

    // The Reads that came and wait for their answer.
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Answers every Read held so far, and those to come at once.
    void answerHeld() {
        // Switching the mode and emptying the list happen in one task on the thread that takes the
        // Reads, so none can slip in between and stay held.
        bus_->performAndWait([this] {
            std::lock_guard lock(mutex_);
            answer_ = Answer::atOnce;
            for (auto* invocation : held_) reply(invocation);
            held_.clear();
        });
    }

private:
    // Both callers hold the mutex, so this must not lock it. The value ends up boxed twice: "(v)"
    // wraps a variant that already contains the number, so a client has to unwrap two layers.
    void reply(GDBusMethodInvocation* invocation) const {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_))));
    }

    const std::uint32_t scheme_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<GDBusMethodInvocation*> held_;
};

// logind on the "system" bus, as far as sleep goes.
class FakeLogind : public DbusPeer {
public:
    // The interface declares a signal and no methods, so the handler is there just to satisfy
    // exportObject(). It captures nothing, and the base destructor is enough to withdraw it.
    explicit FakeLogind(const std::string& address) : DbusPeer(address) {
        exportObject("/org/freedesktop/login1", R"xml(<node><interface name="org.freedesktop.login1.Manager">
            <signal name="PrepareForSleep"><arg type="b"/></signal></interface></node>)xml",
                     [](const std::string&, GVariant*, GDBusMethodInvocation* invocation) {
                         g_dbus_method_invocation_return_value(invocation, nullptr);
                     });
        EXPECT_TRUE(own("org.freedesktop.login1"));
    }
    // True announces that the machine is about to sleep, false that it has woken.
    void prepareForSleep(bool sleeping) {
        emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
             g_variant_new("(b)", sleeping));
    }
};

}  // namespace kestrilo::testing
