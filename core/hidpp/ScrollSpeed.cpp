#include "core/hidpp/ScrollSpeed.h"

#include <cmath>

namespace kestrilo::ScrollSpeed {

double clamp(double speed) {
    if (!std::isfinite(speed)) return systemDefault;
    if (speed <= minimum) return minimum;
    if (speed > maximum) return maximum;
    return speed;
}

std::int64_t fixed(double speed) {
    // std::llround rounds halves away from zero; clamping keeps a NaN or a huge
    // value from reaching the conversion, which would be undefined.
    return std::llround(clamp(speed) * static_cast<double>(fixedOne));
}

double value(std::int64_t fixed) { return static_cast<double>(fixed) / static_cast<double>(fixedOne); }

json::Value Status::toJSON() const {
    auto block = json::makeObject({{"value", value}, {"min", min}, {"max", max}, {"step", step}, {"unit", unit}});
    if (!applies) block.append("applies", false);
    return block;
}

}  // namespace kestrilo::ScrollSpeed
