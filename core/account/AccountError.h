#pragma once
// The one error kind of the account client, with the short code word the
// settings page shows for it.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrilo {

class AccountError {
public:
    enum class Case { api, expired, offline, badResponse, conflicts, tooLarge };

    // The service answered with a status the request does not accept.
    static AccountError api(int status, std::optional<std::string> code = std::nullopt,
                            std::optional<std::int64_t> retryAfter = std::nullopt) {
        AccountError e(Case::api);
        e.status_ = status;
        e.code_ = std::move(code);
        e.retryAfter_ = retryAfter;
        return e;
    }
    static AccountError expired() { return AccountError(Case::expired); }
    static AccountError offline() { return AccountError(Case::offline); }
    static AccountError badResponse() { return AccountError(Case::badResponse); }
    static AccountError conflicts() { return AccountError(Case::conflicts); }
    // A reply larger than anything the service could have stored for the
    // request (a settings document over what it takes in one upload):
    // refused unread.
    static AccountError tooLarge() { return AccountError(Case::tooLarge); }

    [[nodiscard]] Case kind() const { return kind_; }
    // For `api`: the status and the service's own code word, when it sent one.
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] const std::optional<std::string>& serviceCode() const { return code_; }

    // The page's word: the service's code, "http_" and the status, "expired",
    // "offline", "bad_response", "conflict" or "reply_too_large".
    [[nodiscard]] std::string code() const;
    // Seconds until the service takes the request again; `api` only.
    [[nodiscard]] std::optional<std::int64_t> retryAfter() const { return kind_ == Case::api ? retryAfter_ : std::nullopt; }

    friend bool operator==(const AccountError&, const AccountError&) = default;

private:
    explicit AccountError(Case kind) : kind_(kind) {}
    Case kind_;
    int status_ = 0;
    std::optional<std::string> code_;
    std::optional<std::int64_t> retryAfter_;
};

}  // namespace kestrilo
