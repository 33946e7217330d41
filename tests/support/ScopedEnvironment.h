#pragma once
// Sets (or unsets) one environment variable for the life of the object and
// restores the earlier state afterwards. Tests of a single thread only: the
// environment is process-wide.

#include <stdlib.h>

#include <optional>
#include <string>

namespace kestrilo::testing {

class ScopedEnvironment {
public:
    // `value` nothing unsets the variable.
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        apply(value);
    }
    ~ScopedEnvironment() { apply(previous_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace kestrilo::testing
