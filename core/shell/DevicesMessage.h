#pragma once
// The settings page's "devices" message: the mouse service's published list.

#include "core/json/Value.h"
#include <vector>

#include "core/json/Codable.h"
#include "core/model/MouseInfo.h"

namespace kestrilo {

struct DevicesMessage {
    std::vector<MouseInfo> devices;

    [[nodiscard]] json::Value toJSON() const {
        json::Object o;
        o.append("type", "devices");
        o.append("devices", json::encode(devices));
        return o;
    }
};

}  // namespace kestrilo
