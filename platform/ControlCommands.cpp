/*
 * Keeps a table of named handlers behind a mutex, runs the one a JSON request names and shapes its
 * answer into a reply line. dispatch looks the handler up under the lock but calls it after
 * letting go, and hands it a reply wrapped in OnceReply, so the first answer counts and a dropped
 * reply still gives one. The key readers at the end give handlers a typed value or an error naming
 * the key.
 */
#include "platform/ControlCommands.h"

#include <limits>

namespace kestrilo::platform {

namespace {

// Answers once; answers "no answer" when dropped without a call.
struct OnceReply {
    explicit OnceReply(ControlCommands::Reply r) : reply(std::move(r)) {}
    // Needs no lock: it runs when the last shared owner lets go, so no other thread can be in
    // send.
    ~OnceReply() {
        if (reply) reply(fail("no answer"));
    }
    void send(ControlCommands::Answer answer) {
        std::lock_guard lock(mutex);
        if (!reply) return;
        auto r = std::move(reply);
        // A moved-from function is left in an unspecified state, so it is emptied by hand; a
        // second send and the destructor both test it.
        reply = nullptr;
        r(std::move(answer));
    }
    std::mutex mutex;
    ControlCommands::Reply reply;
};

// A null value counts as absent. The pointer leads into `request` and is good only while that
// object lives unchanged.
const ControlCommands::Json* member(const ControlCommands::Json& request, const char* key) {
    if (!request.is_object()) return nullptr;
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string missing(const char* key, const char* kind) {
    return std::string("\"") + key + "\" must be " + kind;
}

}  // namespace

Subscription ControlCommands::add(std::string name, std::string summary, Handler handler) {
    {
        std::lock_guard lock(*mutex_);
        // Checked under the same lock as the insertion, so of two threads adding one name only the
        // first gets it. An empty handler is refused too.
        if (commands_->contains(name) || !handler) return {};
        (*commands_)[name] = Registered{std::move(summary), std::make_shared<Handler>(std::move(handler))};
    }
    // Weak references let the subscription outlive the registry: with the table gone, ending it
    // does nothing.
    std::weak_ptr<std::mutex> weakMutex = mutex_;
    std::weak_ptr<std::map<std::string, Registered>> weakCommands = commands_;
    return Subscription([weakMutex, weakCommands, name] {
        auto mutex = weakMutex.lock();
        auto commands = weakCommands.lock();
        if (!mutex || !commands) return;
        std::lock_guard lock(*mutex);
        commands->erase(name);
    });
}

Subscription ControlCommands::addSync(std::string name, std::string summary, SyncHandler handler) {
    // The handler's answer goes out on the dispatching thread, before dispatch returns.
    return add(std::move(name), std::move(summary),
               [handler = std::move(handler)](const Json& request, Reply reply) { reply(handler(request)); });
}

void ControlCommands::dispatch(const Json& request, Reply reply) const {
    auto once = std::make_shared<OnceReply>(std::move(reply));
    auto command = member(request, "command");
    if (!command || !command->is_string()) {
        once->send(fail("a request is an object with a string \"command\""));
        return;
    }
    // A shared copy keeps the handler alive if its command is removed during the call, and calling
    // it unlocked lets it add, remove or list commands itself.
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard lock(*mutex_);
        auto it = commands_->find(command->get<std::string>());
        if (it != commands_->end()) handler = it->second.handler;
    }
    if (!handler) {
        once->send(fail("unknown command '" + command->get<std::string>() + "'"));
        return;
    }
    try {
        (*handler)(request, [once](Answer answer) { once->send(std::move(answer)); });
    } catch (const std::exception& e) {
        // `once` is still held here, so unwinding has not sent "no answer". If the handler
        // answered before it threw, this error is dropped.
        once->send(fail(std::string("command failed: ") + e.what()));
    }
}

std::vector<ControlCommands::Entry> ControlCommands::list() const {
    // The entries are copies, in name order as the map keeps them.
    std::lock_guard lock(*mutex_);
    std::vector<Entry> entries;
    for (const auto& [name, registered] : *commands_) entries.push_back(Entry{name, registered.summary});
    return entries;
}

ControlCommands::Json ControlCommands::answerLine(const Json& request, const Answer& answer) {
    Json line = Json::object();
    if (auto id = member(request, "id")) line["id"] = *id;
    if (!answer) {
        line["ok"] = false;
        line["error"] = answer.error().message;
        return line;
    }
    line["ok"] = true;
    if (answer->is_object()) {
        // The handler's own "ok" and "id" are skipped, so they cannot replace those set above:
        // {"ok": false, "level": 5} for a request with id 7 gives id 7, ok true, level 5.
        for (const auto& [key, value] : answer->items()) {
            if (key != "ok" && key != "id") line[key] = value;
        }
    } else if (!answer->is_null()) {
        // An answer that is no object goes under "result"; a null one leaves just "ok" and any id.
        line["result"] = *answer;
    }
    return line;
}

std::expected<std::int64_t, Error> ControlCommands::integer(const Json& request, const char* key) {
    auto value = member(request, key);
    if (value && value->is_number_integer()) {
        // Values above the signed maximum, such as 9223372036854775808, would turn negative in the
        // conversion below. A number written 1.0 is a floating-point value in this library and is
        // refused as well.
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(missing(key, "a whole number"));
        return value->get<std::int64_t>();
    }
    return fail(missing(key, "a whole number"));
}

std::expected<double, Error> ControlCommands::number(const Json& request, const char* key) {
    auto value = member(request, key);
    // Whole numbers pass too; beyond 2^53 they may be rounded.
    if (value && value->is_number()) return value->get<double>();
    return fail(missing(key, "a number"));
}

std::expected<std::string, Error> ControlCommands::string(const Json& request, const char* key) {
    auto value = member(request, key);
    if (value && value->is_string()) return value->get<std::string>();
    return fail(missing(key, "a text"));
}

std::expected<bool, Error> ControlCommands::boolean(const Json& request, const char* key) {
    auto value = member(request, key);
    if (value && value->is_boolean()) return value->get<bool>();
    return fail(missing(key, "true or false"));
}

}  // namespace kestrilo::platform
