#pragma once

#include <string_view>

namespace kestrilo::platform {

// How urgent a thread's or queue's work is, with the numbers the rest of the
// program uses. Recorded for diagnostics; Linux scheduling is not changed.
enum class QualityOfService : int {
    background = 9,
    utility = 17,
    standard = 21,
    userInitiated = 25,
    userInteractive = 33,
};

constexpr std::string_view toString(QualityOfService qos) {
    switch (qos) {
        case QualityOfService::background: return "background";
        case QualityOfService::utility: return "utility";
        case QualityOfService::standard: return "default";
        case QualityOfService::userInitiated: return "user-initiated";
        case QualityOfService::userInteractive: return "user-interactive";
    }
    return "default";
}

}  // namespace kestrilo::platform
