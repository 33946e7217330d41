/*
 * Normalizes header names while a reply is built, so that header can find one with a single exact
 * lookup.
 */
#include "core/net/HTTPResponse.h"

#include "core/text/Text.h"

namespace kestrilo {

HTTPResponse::HTTPResponse(int status, const std::map<std::string, std::string>& headers, std::string body)
    : status(status), body(std::move(body)) {
    // A map yields capitals first, so of "Accept" and "accept" the value of "Accept" is kept.
    for (const auto& [name, value] : headers) this->headers.try_emplace(text::lowercased(name), value);
}

HTTPResponse::HTTPResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string body)
    : status(status), body(std::move(body)) {
    for (const auto& [name, value] : headers) this->headers.try_emplace(text::lowercased(name), value);
}

const std::string* HTTPResponse::header(const std::string& lowerCaseName) const {
    auto found = headers.find(lowerCaseName);
    // The pointer refers into this reply's own map, so it must not outlive the reply.
    return found == headers.end() ? nullptr : &found->second;
}

}  // namespace kestrilo
