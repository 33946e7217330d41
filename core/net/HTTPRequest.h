#pragma once
// One outgoing request, built by its caller and handed to a transport.

#include <map>
#include <optional>
#include <string>

#include "core/net/URL.h"

namespace kestrilo {

struct HTTPRequest {
    std::string method;  // exactly as sent: "GET", "POST", "PUT", "PATCH", "DELETE"
    URL url;             // absolute
    std::map<std::string, std::string> headers;  // names as the caller wrote them
    std::optional<std::string> body;             // bytes; absent unless given

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

}  // namespace kestrilo
