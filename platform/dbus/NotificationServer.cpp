/*
 * Speaks to the desktop's notification server over the session bus: sends and closes notifications
 * and passes the server's signals on to listeners. The table of open ids is the centre of it.
 * notify() adds an id when the answer comes, a closing removes it, and a change of the server's
 * owner empties the table, so that an id is replaced or closed only while the current server holds
 * it. The table is used on the bus thread alone and is shared with calls under way, whose answers
 * may come after this object is gone.
 */
#include "platform/dbus/NotificationServer.h"

#include "platform/dbus/GVariants.h"

namespace kestrilo::platform::dbus {

namespace {

constexpr const char* path = "/org/freedesktop/Notifications";

}  // namespace

std::shared_ptr<NotificationServer> NotificationServer::create(std::shared_ptr<BusThread> session, Sender sender) {
    auto server = std::shared_ptr<NotificationServer>(new NotificationServer(std::move(session), std::move(sender)));
    // Waits for the subscriptions, so that nothing can be sent through this object before it is
    // listening for the outcome.
    server->session_->performAndWait([raw = server.get()] { raw->subscribe(); });
    return server;
}

NotificationServer::~NotificationServer() {
    // The signal callbacks hold a bare pointer to this object, so they are removed on the thread
    // they run on, and waited for, before the members go. An id of 0 means the registration was
    // never made.
    session_->performAndWait([this] {
        if (ownerWatch_) g_bus_unwatch_name(ownerWatch_);
        if (actionSubscription_) g_dbus_connection_signal_unsubscribe(session_->connection(), actionSubscription_);
        if (closedSubscription_) g_dbus_connection_signal_unsubscribe(session_->connection(), closedSubscription_);
    });
}

void NotificationServer::subscribe() {
    ownerWatch_ = g_bus_watch_name_on_connection(
        session_->connection(), name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char* owner, gpointer self) {
            static_cast<NotificationServer*>(self)->ownerChanged(owner);
        },
        [](GDBusConnection*, const char*, gpointer self) { static_cast<NotificationServer*>(self)->ownerChanged({}); },
        this, nullptr);
    // The sender is the server's name: the bus passes on only what its
    // owner sends, so another client cannot answer an alert.
    actionSubscription_ = g_dbus_connection_signal_subscribe(
        session_->connection(), name, name, "ActionInvoked", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
           gpointer self) {
            // Signals of another shape are dropped here, because g_variant_get requires the format
            // to match the value's type.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
            guint32 id = 0;
            const char* key = nullptr;
            // "&s" borrows the text from the parameters, so it is copied into a string before it
            // goes on.
            g_variant_get(parameters, "(u&s)", &id, &key);
            static_cast<NotificationServer*>(self)->deliver(sender, id, std::string(key), false);
        },
        this, nullptr);
    // Closings reach the same deliver() without an action. Reason 1 gives expired = true; any
    // other, such as 2 for a dismissal by the user, gives false.
    closedSubscription_ = g_dbus_connection_signal_subscribe(
        session_->connection(), name, name, "NotificationClosed", path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
           gpointer self) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
            guint32 id = 0, reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            // Reason 1: the notification's time was up.
            static_cast<NotificationServer*>(self)->deliver(sender, id, std::nullopt, reason == 1);
        },
        this, nullptr);
}

void NotificationServer::ownerChanged(const std::string& owner) {
    // The first owner seen is the one whose ids are held (none were taken
    // from another); a server that ends or is replaced takes its ids along.
    if (!owner_.empty() && owner != owner_) {
        // If ":1.20" gives way to ":1.31" directly, the ids go and the count rises by one. If the
        // name is first without an owner, the count rises at that point, and ":1.31" then finds
        // owner_ empty and does not raise it again.
        given_->open.clear();
        ++given_->owners;
    }
    owner_ = owner;
}

void NotificationServer::deliver(const char* sender, std::uint32_t id, const std::optional<std::string>& action,
                                 bool expired) {
    // The bus routes by name, but a signal of another client that some
    // other match lets through must not pass for the server's.
    if (owner_.empty() || !sender || owner_ != sender) return;
    // An action leaves the id in the table: the notification may still be on the screen, so it can
    // be closed or replaced until its closing is reported.
    if (!action) given_->open.erase(id);
    listeners_.notify(id, action, expired);
}

Subscription NotificationServer::addListener(Outcome outcome) { return listeners_.add(std::move(outcome)); }

void NotificationServer::capabilities(Answer<std::vector<std::string>> answer) {
    session_->call({name, path, name, "GetCapabilities", nullptr, "(as)", callTimeout},
                   [answer = std::move(answer)](GVariant* reply, const std::string& error) mutable {
                       // A null reply means that the call failed, and the error text is then the
                       // answer.
                       if (!reply) return answer(fail(error));
                       std::vector<std::string> list;
                       GVariantIter* iter = nullptr;
                       // The format allocates an iterator, which has to be freed below. The
                       // strings read from it are borrowed from the reply and copied into the
                       // list.
                       g_variant_get(reply, "(as)", &iter);
                       const char* capability = nullptr;
                       while (g_variant_iter_next(iter, "&s", &capability)) list.emplace_back(capability);
                       g_variant_iter_free(iter);
                       answer(std::move(list));
                   });
}

void NotificationServer::notify(const Notification& notification, Answer<std::uint32_t> answer) {
    // Sent from the bus thread, where the ids the server gave are known
    // (which outlives what it runs: its end runs what is queued first).
    session_->perform([session = session_.get(), given = given_, sender = sender_, notification,
                       answer = std::move(answer)]() mutable {
        // Looked up when the call is sent, not when notify() was called. If notification 7 was
        // closed in the meantime, 0 goes out and the server shows a new one instead of being given
        // a stale id.
        const std::uint32_t replaces = given->open.contains(notification.replaces) ? notification.replaces : 0;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // The protocol takes one flat list in which keys and labels alternate, so two buttons
        // become four strings.
        for (const auto& [key, label] : notification.actions) {
            g_variant_builder_add_value(&actions, stringVariant(key));
            g_variant_builder_add_value(&actions, stringVariant(label));
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notification.urgency));
        if (!sender.desktopEntry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", stringVariant(sender.desktopEntry));
        const Image& image = notification.image;
        // A picture goes along only when its bytes match its size: 2 by 2 pixels need exactly 16.
        // Otherwise the notification is sent without one. The cast comes first so that the product
        // is computed in size_t rather than int.
        if (image.width > 0 && image.height > 0 &&
            image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4) {
            // Rows of RGBA, 8 bits a sample, as the server takes a raw picture.
            g_variant_builder_add(&hints, "{sv}", "image-data",
                                  g_variant_new("(iiibii@ay)", image.width, image.height, image.width * 4, TRUE, 8, 4,
                                                bytesVariant(image.rgba.data(), image.rgba.size())));
        }
        // "@s" and "@ay" take variants that are already built, while "as" and "a{sv}" take the
        // builders and finish them, so neither builder may be used after this.
        GVariant* parameters =
            g_variant_new("(su@s@s@sasa{sv}i)", sender.application.c_str(), replaces, stringVariant(sender.icon),
                          stringVariant(notification.summary),
                          stringVariant(notification.body), &actions, &hints, notification.expireTimeout);
        // Always answered here, so that the id is known for what follows.
        BusThread::Reply done = [given, owners = given->owners, answer = std::move(answer)](
                                    GVariant* reply, const std::string& error) mutable {
            if (!reply) {
                if (answer) answer(fail(error));
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            // An id from a server since replaced is not recorded. The caller still receives it,
            // but closing it later does nothing, and naming it as the one to replace sends 0,
            // unless the new server has given out the same number.
            if (given->owners == owners) given->open.insert(id);
            if (answer) answer(id);
        };
        session->call({name, path, name, "Notify", parameters, "(u)", callTimeout}, std::move(done));
    });
}

void NotificationServer::close(std::uint32_t id) {
    session_->perform([session = session_.get(), given = given_, id] {
        // Erasing first makes a second close of the same id do nothing, as does closing an id that
        // was never given, and a notification sent from now on can no longer name it as the one to
        // replace.
        if (!given->open.erase(id)) return;
        session->call({name, path, name, "CloseNotification", g_variant_new("(u)", id), "", callTimeout}, {});
    });
}

// Unlike close(), this blocks the calling thread until the server has answered or closeWait has
// passed. Only the look-up in the table runs on the bus thread; the call itself is made from the
// caller's.
void NotificationServer::closeNow(std::uint32_t id) {
    bool ours = false;
    session_->performAndWait([&] { ours = given_->open.erase(id) > 0; });
    if (!ours) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_->connection(), name, path, name, "CloseNotification",
                                                  g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(closeWait.count()), nullptr, &error);
    // The outcome is not reported: a reply and an error are both just released, since the id has
    // left the table either way.
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
}

}  // namespace kestrilo::platform::dbus
