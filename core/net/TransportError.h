#pragma once
// Why a transport obtained no HTTP reply. A reply of any status is never one
// of these.

#include <string>

namespace kestrilo {

struct TransportError {
    enum class Kind {
        cannotConnect,      // refused, unreachable, the name not found
        timedOut,           // no progress within the idle time-out
        cancelled,          // the caller's cancellation ended the transfer
        unsupportedURL,     // not an http or https address
        badServerResponse,  // the peer did not speak HTTP, or its reply was cut off or too large
        failed,             // any other failure of the network layer
    };
    Kind kind = Kind::failed;
    std::string description;  // the network layer's own words; never holds a header value

    friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace kestrilo
