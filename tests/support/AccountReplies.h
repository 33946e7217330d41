#pragma once
// Helpers for tests that talk to the account service: waiting for one
// asynchronous reply, and reading the service's JSON answers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/account/AccountClient.h"
#include "core/json/Parser.h"

namespace kestrilo::testing {

// Starts `operation(callback)` and waits (at most 30 s) for its one answer.
// The promise is shared with the callback, so an answer that comes after the
// wait gave up lands nowhere harmful.
template <class T, class Operation>
AccountReply<T> await(Operation operation) {
    auto promise = std::make_shared<std::promise<AccountReply<T>>>();
    auto future = promise->get_future();
    operation([promise](AccountReply<T> reply) { promise->set_value(std::move(reply)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return std::unexpected(AccountFailure::other("no answer"));
    }
    return future.get();
}

// The JSON tree of `text`; a failure of the test when it is not JSON.
inline json::Value parsed(const std::string& text) {
    auto tree = json::parse(text);
    EXPECT_TRUE(tree) << text;
    return tree.value_or(json::Value());
}

}  // namespace kestrilo::testing
