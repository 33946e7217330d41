#pragma once
// Registered with the web view in place of the window controller, so that the
// registration does not keep the controller, its window and its web view
// alive: messages go to the target while it exists and are dropped after.

#include <memory>

#include "app/shell/ScriptMessageHandler.h"

namespace kestrilo {

class WeakScriptHandler final : public ScriptMessageHandler {
public:
    explicit WeakScriptHandler(std::weak_ptr<ScriptMessageHandler> target) : target(std::move(target)) {}
    void didReceive(const ScriptMessage& message) override {
        if (auto strong = target.lock()) strong->didReceive(message);
    }

    std::weak_ptr<ScriptMessageHandler> target;
};

}  // namespace kestrilo
