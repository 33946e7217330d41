#pragma once
// The settings page's "devices" message: the mouse service's published list,
// and beside it, by mouse id, what the page needs to offer only resolutions
// a mouse takes and to say which it refused ("resolutions", left out when
// no mouse has either).

#include <vector>

#include "core/json/Codable.h"
#include "core/json/Value.h"
#include "core/model/MouseInfo.h"

namespace kestrilo {

struct DevicesMessage {
    std::vector<MouseInfo> devices;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "devices");
        o.append("devices", json::encode(devices));
        json::Object resolutions;
        for (const auto& mouse : devices) {
            if (mouse.dpiChoices.empty() && !mouse.refusedDpi) continue;
            resolutions.append(mouse.id, mouse.resolutionJSON());
        }
        if (!resolutions.empty()) o.append("resolutions", std::move(resolutions));
        return o;
    }
};

}  // namespace kestrilo
