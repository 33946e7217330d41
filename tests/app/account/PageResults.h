#pragma once
// The account results a settings page would receive, in order, collected
// from the account service's callback on its main loop and waited for by
// the test.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/account/AccountResult.h"

namespace kestrilo::testing {

class PageResults {
public:
    void push(const AccountResult& result) {
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        arrived_.notify_all();
    }
    // The next one; fails the test when none comes within a generous bound.
    AccountResult next() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return !results_.empty(); }))
            << "no result";
        if (results_.empty()) return AccountResult{};
        AccountResult r = results_.front();
        results_.pop_front();
        return r;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<AccountResult> results_;
};

}  // namespace kestrilo::testing
