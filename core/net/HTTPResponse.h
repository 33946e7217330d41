#pragma once
// One reply as its caller sees it. Header names are lower-cased on
// construction, whoever builds the reply; of two names that differ only in
// case, the one met first is kept.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrilo {

struct HTTPResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // every name lower-case
    std::string body;                            // bytes, possibly empty

    HTTPResponse() = default;
    HTTPResponse(int status, const std::map<std::string, std::string>& headers, std::string body);
    // The same from pairs in the order they arrived (a reply's header lines).
    HTTPResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string body);

    // The value of a header, by its lower-case name.
    [[nodiscard]] const std::string* header(const std::string& lowerCaseName) const;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

}  // namespace kestrilo
