/*
 * Maps each error kind to its code word: an api error with status 503 and no service code becomes
 * "http_503".
 */
#include "core/account/AccountError.h"

namespace kestrilo {

std::string AccountError::code() const {
    switch (kind_) {
    case Case::api:
        return code_ ? *code_ : "http_" + std::to_string(status_);
    case Case::expired:
        return "expired";
    case Case::offline:
        return "offline";
    case Case::badResponse:
        return "bad_response";
    case Case::conflicts:
        return "conflict";
    case Case::tooLarge:
        return "reply_too_large";
    }
    return "error";
}

}  // namespace kestrilo
