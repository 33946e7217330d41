#pragma once
// The routes of the local account service: the account (e-mail code and
// Google sign-in with PKCE, the user, logout, deletion), the synced settings
// with revisions and conflicts, each computer's statistics, and the control
// routes under "/_control/" through which tests set knobs and read the
// request log and the mail that would have been sent. More routes (the
// update manifest, say) plug in through addHandler.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/Value.h"
#include "tools/account-service/Knobs.h"
#include "tools/account-service/ServiceRequest.h"
#include "tools/account-service/ServiceState.h"

namespace kestrilo::service {

class ServiceRoutes {
public:
    using Handler = std::function<std::optional<ServiceReply>(const ServiceRequest&)>;
    using Log = std::function<void(const std::string&)>;

    ServiceRoutes(std::filesystem::path folder, Log log);

    // Asked first, in the order added; a handler that answers nothing passes.
    void addHandler(Handler handler) { handlers_.push_back(std::move(handler)); }

    // The knob that applies to this request, if any (counted down).
    std::optional<Knobs::Effect> knob(const ServiceRequest& request);
    ServiceReply handle(const ServiceRequest& request);
    // One line of the request log, written when the reply goes out.
    void record(const ServiceRequest& request, int status);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
    ServiceReply control(const ServiceRequest& request);
    ServiceReply account(const ServiceRequest& request);
    ServiceReply settings(const ServiceRequest& request, const std::string& userId);
    ServiceReply stats(const ServiceRequest& request, const std::string& userId);
    ServiceReply googleStart(const ServiceRequest& request);
    std::optional<std::string> authorizedUser(const ServiceRequest& request) const;
    json::Value userJSON(const ServiceState::User& user) const;
    ServiceReply signedIn(const std::string& userId);
    void persist();

    std::filesystem::path folder_;
    Log log_;
    ServiceState state_;
    Knobs knobs_;
    std::vector<Handler> handlers_;
    json::Array requests_;
    json::Array outbox_;
};

}  // namespace kestrilo::service
