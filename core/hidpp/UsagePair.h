#pragma once
// One (usage page, usage) pair of a HID interface's top-level collections.

#include <cstdint>

namespace kestrilo::Hidpp {

struct UsagePair {
    std::int64_t page = 0;
    std::int64_t usage = 0;
    friend bool operator==(const UsagePair&, const UsagePair&) = default;
};

}  // namespace kestrilo::Hidpp
