#pragma once

// For what the control socket serves alone (the simulated desktop's parts
// and the application's low-battery panel): this header brings
// nlohmann::json, which the rest of the program does not see.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/runtime/Subscription.h"

namespace kestrilo::platform {

// The named commands of the control socket (platform/sim/ControlSocket), a
// registry that every simulated part, and the low-battery panel, adds its
// commands to. A request is a JSON object with a string
// "command" and the command's own keys; its answer is a JSON object (merged
// into {"ok": true, ...}) or an error ({"ok": false, "error": its message}).
// A request's "id", when present, is echoed in the answer.
class ControlCommands {
public:
    using Json = nlohmann::json;
    using Answer = std::expected<Json, Error>;
    // Call exactly once, from any thread; a reply dropped unanswered answers
    // "no answer".
    using Reply = std::move_only_function<void(Answer)>;
    using Handler = std::function<void(const Json& request, Reply reply)>;
    using SyncHandler = std::function<Answer(const Json& request)>;

    // Handlers run on the thread that dispatches (the socket's loop) and must
    // not block on work of that loop: answer later through `reply` instead.
    // A name that is taken gives an inactive subscription.
    Subscription add(std::string name, std::string summary, Handler handler);
    Subscription addSync(std::string name, std::string summary, SyncHandler handler);

    // Runs the request's command; a handler's exception becomes an error answer.
    void dispatch(const Json& request, Reply reply) const;

    struct Entry {
        std::string name;
        std::string summary;
    };
    std::vector<Entry> list() const;

    // The answer line for `request`: {"ok":true,...} or {"ok":false,"error":...}.
    static Json answerLine(const Json& request, const Answer& answer);

    // Reading a request's keys: the value, or an error whose message names the key.
    static std::expected<std::int64_t, Error> integer(const Json& request, const char* key);
    static std::expected<double, Error> number(const Json& request, const char* key);
    static std::expected<std::string, Error> string(const Json& request, const char* key);
    static std::expected<bool, Error> boolean(const Json& request, const char* key);
    static bool has(const Json& request, const char* key) {
        return request.is_object() && request.contains(key) && !request.at(key).is_null();
    }

private:
    struct Registered {
        std::string summary;
        std::shared_ptr<Handler> handler;
    };
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::string, Registered>> commands_ = std::make_shared<std::map<std::string, Registered>>();
};

}  // namespace kestrilo::platform
