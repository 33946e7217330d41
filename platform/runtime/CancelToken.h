#pragma once

#include <atomic>
#include <memory>

namespace kestrilo::platform {

// A shared cancellation flag. Copies share the flag: the owner of a task
// keeps one to cancel(), the task's body checks isCancelled() at its steps.
// Cancellation is cooperative and cannot be undone.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { flag_->store(true); }
    bool isCancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kestrilo::platform
