#pragma once
// The receiving end of the page's messages, registered with the web view
// under a name. Called on the main loop.

#include "app/shell/ScriptMessage.h"

namespace kestrilo {

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceive(const ScriptMessage& message) = 0;
};

}  // namespace kestrilo
