/*
 * Asks the desktop portal for a file chooser and hands the user's choice back as one path or
 * nothing. begin() moves a request to the bus thread, where start() subscribes to the portal's
 * Response, records the request in pending_ and sends OpenFile. The request ends in finish(),
 * reached from the Response, a failed call or the destructor, and taking the entry out of pending_
 * keeps the answer single. The request state and the portal's owner are touched on the bus thread
 * alone, so they need no lock; the completion is posted to the main loop.
 */
#include "platform/dbus/PortalOpenPanel.h"

#include <gio/gio.h>

#include <filesystem>

namespace kestrilo::platform::dbus {

namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

}  // namespace

// One request from start() to finish(). It lives behind a unique_ptr because the signal
// subscription holds its bare address, which must not change when the entry moves into the map.
struct PortalOpenPanel::Pending {
    PortalOpenPanel* panel = nullptr;
    unsigned key = 0;
    Completion completion;
    std::string title;
    std::string requestPath;   // the one asked for with the handle token
    std::string returnedPath;  // the one OpenFile returned, once it has
    guint subscription = 0;
};

// The portal derives the same path from the caller's unique name, so it is known before OpenFile
// answers: ":1.42" with the token "kestrilo1" gives
// /org/freedesktop/portal/desktop/request/1_42/kestrilo1.
std::string PortalOpenPanel::requestPath(const std::string& uniqueName, const std::string& token) {
    std::string sender = uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName;
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(portalPath) + "/request/" + sender + "/" + token;
}

PortalOpenPanel::PortalOpenPanel(std::shared_ptr<BusThread> session, std::shared_ptr<RunLoop> mainLoop, Report report)
    : session_(std::move(session)), mainLoop_(std::move(mainLoop)), report_(std::move(report)) {
    // The watch keeps a bare pointer to this object, so the destructor must end it. Until the
    // portal's name appears portalOwner_ is empty, and listen() then takes no Response.
    session_->performAndWait([this] {
        portalWatch_ = g_bus_watch_name_on_connection(
            session_->connection(), portal, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char* owner, gpointer self) {
                static_cast<PortalOpenPanel*>(self)->portalOwner_ = owner;
            },
            [](GDBusConnection*, const char*, gpointer self) { static_cast<PortalOpenPanel*>(self)->portalOwner_.clear(); },
            this, nullptr);
    });
}

PortalOpenPanel::~PortalOpenPanel() {
    session_->performAndWait([this] {
        // Makes the weak_ptr of each OpenFile call still in flight expire, so that its reply
        // returns before touching the panel. Replies are handled on this same thread, so none can
        // be half way through here.
        alive_.reset();
        if (portalWatch_) g_bus_unwatch_name(portalWatch_);
        // A chooser still open answers nothing any more: its panel is cancelled.
        while (!pending_.empty()) finish(pending_.begin()->first, std::nullopt);
    });
}

void PortalOpenPanel::begin(OpenPanelRequest request, Completion completion) {
    session_->perform([this, request = std::move(request), completion = std::move(completion)]() mutable {
        start(std::move(request), std::move(completion));
    });
}

void PortalOpenPanel::start(OpenPanelRequest request, Completion completion) {
    GDBusConnection* connection = session_->connection();
    auto pending = std::make_unique<Pending>();
    pending->panel = this;
    pending->key = nextKey_++;
    pending->completion = std::move(completion);
    pending->title = request.title;
    // The key keeps request paths apart on this connection: "kestrilo1", then "kestrilo2".
    const std::string token = "kestrilo" + std::to_string(pending->key);
    pending->requestPath = requestPath(session_->uniqueName(), token);
    // Subscribed before asking, so that a quick answer is not missed.
    listen(*pending);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // The portal's chooser takes either files or folders. A request that allows both therefore
    // gets the file chooser.
    if (request.chooseFolders && !request.chooseFiles)
        g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    if (!request.allowed.empty()) {
        GVariantBuilder filters;
        g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
        // In each pair 0 marks a glob pattern and 1 a media type: "*.png" and "image/jpeg" under
        // "Images" become ("Images", [(0, "*.png"), (1, "image/jpeg")]). Adding &kinds also ends
        // that builder.
        for (const auto& filter : request.allowed) {
            GVariantBuilder kinds;
            g_variant_builder_init(&kinds, G_VARIANT_TYPE("a(us)"));
            for (const auto& pattern : filter.patterns) g_variant_builder_add(&kinds, "(us)", 0u, pattern.c_str());
            for (const auto& type : filter.mediaTypes) g_variant_builder_add(&kinds, "(us)", 1u, type.c_str());
            g_variant_builder_add(&filters, "(sa(us))", filter.name.c_str(), &kinds);
        }
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    }
    std::error_code error;
    // With the error_code overload a folder that is missing or cannot be examined does not throw;
    // the option is just left out.
    if (!request.startFolder.empty() && std::filesystem::is_directory(request.startFolder, error)) {
        const std::string folder = request.startFolder.string();
        // A NUL-terminated byte string.
        g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(folder.c_str()));
    }

    const unsigned key = pending->key;
    pending_.emplace(key, std::move(pending));
    // The reply carries a key rather than a Pending pointer, because a Response may already have
    // finished and freed the request. `alive` must be checked before `panel` is used.
    struct Call {
        PortalOpenPanel* panel;
        unsigned key;
        std::weak_ptr<bool> alive;
    };
    // The timeout of -1 is GLib's default and bounds only the reply with the request path. The
    // user's choice comes later as a Response, however long it takes.
    g_dbus_connection_call(
        connection, portal, portalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ss@a{sv})", "", request.title.c_str(), g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                const char* handle = nullptr;
                g_variant_get(reply, "(&o)", &handle);
                // Copied before the reply is released, since "&o" only borrows the string.
                std::string returned = handle ? handle : "";
                g_variant_unref(reply);
                if (call->alive.expired()) return;
                auto found = call->panel->pending_.find(call->key);
                if (found == call->panel->pending_.end()) return;
                // A portal older than handle tokens answers on a path of its
                // own choosing, the one it returned.
                found->second->returnedPath = std::move(returned);
                return;
            }
            std::string why = error ? error->message : "no answer";
            if (error) g_error_free(error);
            if (call->alive.expired()) return;
            auto found = call->panel->pending_.find(call->key);
            if (found == call->panel->pending_.end()) return;
            // The title is read before finish() destroys the entry that holds it.
            call->panel->report_("open panel: no file chooser (" + why + "); \"" + found->second->title +
                                 "\" answered as cancelled");
            call->panel->finish(call->key, std::nullopt);
        },
        new Call{this, key, alive_});
}

void PortalOpenPanel::listen(Pending& pending) {
    // Every Response of the portal, whatever its path: the portal sends the
    // reply to OpenFile before a Response on the path it returned, and both
    // are handled here in that order, so the returned path is known in time.
    pending.subscription = g_dbus_connection_signal_subscribe(
        session_->connection(), portal, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char* sender, const char* path, const char*, const char*, GVariant* parameters,
           gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            PortalOpenPanel* panel = pending->panel;
            // Another client of the session bus cannot answer for the portal.
            if (panel->portalOwner_.empty() || !sender || panel->portalOwner_ != sender) return;
            // returnedPath is empty until OpenFile has replied, and no object path is empty, so
            // until then only the path built from the token matches.
            if (!path || (path != pending->requestPath && path != pending->returnedPath)) return;
            // g_variant_get below needs exactly this type. A Response of another shape is dropped
            // and the request stays open.
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            std::optional<std::filesystem::path> chosen;
            const char** uris = nullptr;
            // Response 0 is a confirmed choice; any other leaves `chosen` empty, which means
            // cancel. "^a&s" allocates the array but borrows its strings from `results`, so the
            // array gets a plain g_free and `results` is released after the last use.
            if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
                // A URI that is no local file converts to null and is answered as cancel.
                if (char* file = g_filename_from_uri(uris[0], nullptr, nullptr)) {
                    chosen = std::filesystem::path(file);
                    g_free(file);
                }
            }
            g_free(uris);
            g_variant_unref(results);
            // This frees *pending, so nothing may use it afterwards.
            panel->finish(pending->key, std::move(chosen));
        },
        &pending, nullptr);
}

void PortalOpenPanel::finish(unsigned key, std::optional<std::filesystem::path> chosen) {
    auto found = pending_.find(key);
    if (found == pending_.end()) return;
    std::unique_ptr<Pending> pending = std::move(found->second);
    pending_.erase(found);
    // Unsubscribed on the bus thread: no Response of this request runs after this.
    g_dbus_connection_signal_unsubscribe(session_->connection(), pending->subscription);
    // The closure holds nothing of the panel, so it can still run after the destructor has
    // cancelled the request.
    mainLoop_->perform([completion = std::move(pending->completion), chosen = std::move(chosen)]() mutable {
        completion(std::move(chosen));
    });
}

}  // namespace kestrilo::platform::dbus
