#pragma once
// The self-update's side of the local account service: the manifest of the
// newest release at "/api/updates/mac" and the release archives under
// "/downloads/", both from one folder that tools/release-signer wrote
// ("manifest.json" and "Kestrilo-<version>-mac.zip").

#include <filesystem>
#include <optional>

#include "tools/account-service/ServiceRequest.h"

namespace kestrilo::service {

class ReleaseRoutes {
public:
    explicit ReleaseRoutes(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The reply for a request of these routes; nothing for any other. Without
    // a manifest in the folder the answer is 404 with "no_release". Only a
    // plain file name is served below "/downloads/".
    [[nodiscard]] std::optional<ServiceReply> handle(const ServiceRequest& request) const;

private:
    std::filesystem::path folder_;
};

}  // namespace kestrilo::service
