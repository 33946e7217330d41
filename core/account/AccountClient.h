#pragma once
// The program's only client of the account service's JSON interface. Every
// operation is one request through the transport and one answer to its
// callback: the record, or the failure. A plain value: copies are
// independent and share only the transport.
//
// Callbacks run on the transport's own thread (see HTTPTransport): hop to
// your own thread before touching state, and never block in one.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/AccountFailure.h"
#include "core/account/AccountUser.h"
#include "core/account/PutResult.h"
#include "core/account/RemoteComputer.h"
#include "core/account/RemoteSettings.h"
#include "core/account/SignIn.h"
#include "core/json/JSONValue.h"
#include "core/net/HTTPTransport.h"
#include "core/net/URL.h"
#include "core/account/SyncDocument.h"

namespace kestrilo {

template <class T>
using AccountReply = std::expected<T, AccountFailure>;
template <class T>
using AccountCallback = std::move_only_function<void(AccountReply<T>)>;

class AccountClient {
public:
    URL base;
    std::optional<std::string> token;
    std::shared_ptr<HTTPTransport> transport;

    AccountClient(URL base, std::optional<std::string> token, std::shared_ptr<HTTPTransport> transport)
        : base(std::move(base)), token(std::move(token)), transport(std::move(transport)) {}

    // The request core: headers, body, status. 2xx (and 409 when
    // `allowConflict`) is the reply; every other status is an AccountError
    // and one log line naming method, path, status and the service's code.
    void call(std::string_view method, std::string_view path, std::optional<JSONValue::Object> json,
              bool allowConflict, AccountCallback<HTTPResponse> done, Cancellation cancellation = {}) const;

    void exchange(const std::string& code, const std::string& verifier, AccountCallback<SignIn> done) const;
    void emailStart(const std::string& email, AccountCallback<void> done) const;
    void emailVerify(const std::string& email, const std::string& code, AccountCallback<SignIn> done) const;
    void me(AccountCallback<AccountUser> done) const;
    void rename(const std::string& name, AccountCallback<AccountUser> done) const;
    void linkTicket(AccountCallback<std::string> done) const;
    void unlinkGoogle(AccountCallback<void> done) const;
    void deleteAccount(AccountCallback<void> done) const;
    // Never fails: every failure is dropped (its log line is still written).
    void logout(std::move_only_function<void()> done) const;
    void getSettings(AccountCallback<RemoteSettings> done) const;
    void putSettings(std::int64_t baseRevision, const SyncDocument& document, AccountCallback<PutResult> done) const;
    // One computer's statistics, as a JSON tree (JSONValue::encoding of the
    // local statistics), under the computer's id, with its display name.
    void putStats(const JSONValue& stats, const std::string& computerId, const std::string& computerName,
                  AccountCallback<void> done) const;
    void getStats(AccountCallback<std::vector<RemoteComputer>> done) const;
    void deleteStats(const std::string& computerId, AccountCallback<void> done) const;

    // Readers of reply bodies, shared with the syncers.
    static AccountReply<SignIn> signIn(const HTTPResponse& response);
    static AccountReply<AccountUser> user(const HTTPResponse& response);
    static std::optional<RemoteSettings> remoteSettings(std::string_view body);
    // A "retry-after" value of whole seconds; nothing for any other form.
    static std::optional<std::int64_t> retryAfter(std::string_view value);
};

}  // namespace kestrilo
