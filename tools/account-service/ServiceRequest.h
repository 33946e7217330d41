#pragma once
// One request as the local account service's routes see it.

#include <map>
#include <string>
#include <vector>
#include <utility>

namespace kestrilo::service {

struct ServiceRequest {
    std::string method;
    std::string path;   // percent-encoding untouched
    std::string query;  // without the "?"
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    [[nodiscard]] const std::string* header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? nullptr : &found->second;
    }
};

struct ServiceReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

}  // namespace kestrilo::service
