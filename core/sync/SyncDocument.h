#pragma once
// The platform-neutral settings document that every edition reads and
// writes: the settings body of the sync requests and of the sync base.

#include "core/json/JSONValue.h"

namespace kestrilo {

struct SyncDocument {
    JSONValue::Object root;

    friend bool operator==(const SyncDocument&, const SyncDocument&) = default;
};

}  // namespace kestrilo
