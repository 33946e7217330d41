#pragma once
// The server's copy of the synced settings.

#include <cstdint>
#include <optional>

#include "core/json/JSONValue.h"
#include "core/account/SyncDocument.h"

namespace kestrilo {

struct RemoteSettings {
    std::int64_t revision = 0;
    std::optional<JSONValue> updatedAt;  // in whatever form the server sent it, null included
    std::optional<SyncDocument> settings;

    friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};

}  // namespace kestrilo
