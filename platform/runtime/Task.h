#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/runtime/CancelToken.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Future.h"

namespace kestrilo::platform {

// The value of a task whose body returns nothing.
struct Done {
    bool operator==(const Done&) const = default;
};

// An asynchronous task: `body(token)` runs on `executor` (a global queue,
// a serial queue) and its answer resolves the returned Future, whose
// continuation may then hop to another loop:
//
//     Task::run(GlobalQueue::get(QualityOfService::utility), token, [](const CancelToken&) { return load(); })
//         .then(RunLoop::main(), [weak](std::optional<Data> data) { ... });
//
// A task cancelled before it starts, or refused by its executor, resolves
// with nullopt without running its body; a started body checks the token.
class Task {
public:
    template <class Body>
    static auto run(const std::shared_ptr<Executor>& executor, CancelToken token, Body body) {
        using Answer = std::invoke_result_t<Body&, const CancelToken&>;
        using Value = std::conditional_t<std::is_void_v<Answer>, Done, Answer>;
        Promise<Value> promise;
        auto future = promise.future();
        executor->perform([promise = std::move(promise), token = std::move(token), body = std::move(body)]() mutable {
            if (token.isCancelled()) return;  // the promise breaks as the block goes
            if constexpr (std::is_void_v<Answer>) {
                body(token);
                promise.resolve(Done{});
            } else {
                promise.resolve(body(token));
            }
        });
        return future;
    }
};

}  // namespace kestrilo::platform
