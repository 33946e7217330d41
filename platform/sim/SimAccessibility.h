#pragma once

#include <atomic>

#include "platform/Accessibility.h"

namespace kestrilo::platform {

// Accessibility trust of the simulated desktop: a switch the world turns,
// and a count of the system prompts the program asked for.
class SimAccessibility final : public Accessibility {
public:
    explicit SimAccessibility(bool trusted = false) : trusted_(trusted) {}

    bool isProcessTrusted(Prompt prompt) override {
        bool trusted = trusted_.load();
        if (!trusted && prompt == Prompt::yes) prompts_.fetch_add(1);
        return trusted;
    }

    void setTrusted(bool trusted) { trusted_.store(trusted); }
    bool trusted() const { return trusted_.load(); }
    int promptCount() const { return prompts_.load(); }

private:
    std::atomic<bool> trusted_;
    std::atomic<int> prompts_{0};
};

}  // namespace kestrilo::platform
