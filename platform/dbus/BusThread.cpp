#include "platform/dbus/BusThread.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "platform/runtime/Thread.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrilo::platform::dbus {

namespace {

using Work = std::move_only_function<void()>;

// GLib hands the work over under locks of its own, futexes that
// ThreadSanitizer does not see: it is told of the hand-off, so that what
// the caller did before perform() is known to come before the work.
void handedOver([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(work);
#endif
}
void takenOver([[maybe_unused]] void* work) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(work);
#endif
}

gboolean runWork(gpointer data) {
    takenOver(data);
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void dropWork(gpointer data) {
    takenOver(data);
    delete static_cast<Work*>(data);
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BusThread::Reply> done(static_cast<BusThread::Reply*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    (*done)(reply, reply ? std::string() : std::string(error ? error->message : "no answer"));
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> BusThread::sessionAddress() {
    if (auto address = variable("DBUS_SESSION_BUS_ADDRESS")) return address;
    if (auto runtime = variable("XDG_RUNTIME_DIR")) {
        const auto socket = std::filesystem::path(*runtime) / "bus";
        std::error_code error;
        if (std::filesystem::is_socket(socket, error)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

std::optional<std::string> BusThread::systemAddress() {
    if (auto address = variable("DBUS_SYSTEM_BUS_ADDRESS")) return address;
    std::error_code error;
    if (std::filesystem::is_socket("/run/dbus/system_bus_socket", error)) return "unix:path=/run/dbus/system_bus_socket";
    return std::nullopt;
}

std::expected<std::shared_ptr<BusThread>, Error> BusThread::open(const std::string& address, std::string name) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // GDBus tells the connection's end in the context it was made in: the
    // bus thread's, which is turned, not the default one, which is not.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    g_main_context_pop_thread_default(context);
    if (!connection) {
        std::string message = error ? error->message : "cannot connect";
        if (error) g_error_free(error);
        g_main_context_unref(context);
        return fail(std::move(message));
    }
    // A bus that goes away must not end the program at once: the program
    // hears of it (onClosed) and ends in its own way.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::shared_ptr<BusThread>(new BusThread(connection, context, std::move(name)));
}

void BusThread::closed(GDBusConnection*, int remotePeerVanished, void*, void* self) {
    if (remotePeerVanished) static_cast<BusThread*>(self)->closed_.end();
}

BusThread::BusThread(GDBusConnection* connection, GMainContext* context, std::string name)
    : connection_(connection), context_(context), loop_(g_main_loop_new(context_, FALSE)) {
    if (const char* unique = g_dbus_connection_get_unique_name(connection_)) uniqueName_ = unique;
    closedHandler_ = g_signal_connect(connection_, "closed", G_CALLBACK(closed), this);
    thread_ = Thread::start(std::move(name), QualityOfService::utility, [this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // What was queued before the stop still runs, so that its owners'
        // clean-up (unsubscribing, unexporting) is done.
        while (g_main_context_iteration(context_, FALSE)) {}
        g_main_context_pop_thread_default(context_);
    });
}

BusThread::~BusThread() {
    perform([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    g_signal_handler_disconnect(connection_, closedHandler_);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool BusThread::isCurrent() const { return g_main_context_is_owner(context_); }

void BusThread::perform(std::move_only_function<void()> work) {
    auto* handed = new Work(std::move(work));
    handedOver(handed);
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, runWork, handed, dropWork);
}

void BusThread::performAndWait(std::move_only_function<void()> work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    perform([&work, &done] {
        work();
        done.set_value();
    });
    finished.wait();
}

void BusThread::call(Call call, Reply done) {
    // Made on the caller's thread, sent from the bus thread.
    if (call.parameters) g_variant_ref_sink(call.parameters);
    perform([this, call = std::move(call), done = std::move(done)]() mutable {
        // Started here, so that the answer comes back on this thread.
        auto* pending = done ? new Reply(std::move(done)) : nullptr;
        g_dbus_connection_call(connection_, call.destination.c_str(), call.path.c_str(), call.interface.c_str(),
                               call.method.c_str(), call.parameters,
                               call.replyType.empty() ? nullptr : G_VARIANT_TYPE(call.replyType.c_str()),
                               call.start == Call::Start::never ? G_DBUS_CALL_FLAGS_NO_AUTO_START
                                                                : G_DBUS_CALL_FLAGS_NONE,
                               static_cast<int>(call.timeout.count()), nullptr,
                               pending ? replied : nullptr, pending);
        if (call.parameters) g_variant_unref(call.parameters);
    });
}

}  // namespace kestrilo::platform::dbus
