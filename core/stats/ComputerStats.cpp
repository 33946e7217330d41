/*
 * Turns one computer's entry for the settings page into a JSON object, with its statistics nested
 * under a key.
 */
#include "core/stats/ComputerStats.h"

namespace kestrilo {

json::Value ComputerStats::toJSON() const {
    return json::makeObject({{"id", id},
                             {"name", name},
                             {"platform", platform},
                             {"updatedAt", updatedAt},
                             {"self", isSelf},
                             {"stats", stats.toJSON()}});
}

}  // namespace kestrilo
