#pragma once
// One entry of the list of computers the settings page shows: this computer's
// live statistics first, then those of the account's other computers as last
// downloaded. Only ever written.

#include <string>

#include "core/json/JSONValue.h"
#include "core/json/Value.h"

namespace kestrilo {

struct ComputerStats {
    std::string id;
    std::string name;
    std::string platform;   // "mac" for this computer, else what the server stored
    std::string updatedAt;  // this computer: now; the others: the server's text
    bool isSelf = false;
    JSONValue stats;

    // {"id", "name", "platform", "updatedAt", "self", "stats"} in that order.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const ComputerStats&, const ComputerStats&) = default;
};

}  // namespace kestrilo
