#pragma once
// One message the page posted to a named script message handler. Only the
// page the web view itself loaded can post: the bridge connection that
// carries it was opened by our page under the window's secret.

#include <string>

#include "core/json/Value.h"

namespace kestrilo {

struct ScriptMessage {
    std::string name;  // the handler's name
    json::Value body;  // the posted value, as the page sent it
};

}  // namespace kestrilo
