#pragma once
// The current and default resolution of a sensor; 0 where the reply lacked it.

#include <cstdint>

namespace kestrilo::Hidpp {

struct DpiReading {
    std::int64_t dpi = 0;
    std::int64_t defaultDpi = 0;

    friend bool operator==(const DpiReading&, const DpiReading&) = default;
};

}  // namespace kestrilo::Hidpp
