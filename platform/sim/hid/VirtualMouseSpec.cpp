/*
 * Looks things up in a mouse's record: feature ids to indexes and back, versions, and controls by
 * id. A feature's index is its list position plus one, because 0 belongs to the root.
 */
#include "platform/sim/hid/VirtualMouseSpec.h"

#include <algorithm>

namespace kestrilo::platform::sim {

bool VirtualMouseSpec::lists(std::uint16_t feature) const {
    return feature == FeatureId::root || std::find(features.begin(), features.end(), feature) != features.end();
}

std::uint8_t VirtualMouseSpec::indexOf(std::uint16_t feature) const {
    const auto it = std::find(features.begin(), features.end(), feature);
    if (feature == FeatureId::root || it == features.end()) return 0;
    return static_cast<std::uint8_t>(it - features.begin() + 1);
}

std::optional<std::uint16_t> VirtualMouseSpec::featureAt(std::uint8_t index) const {
    if (index == 0) return FeatureId::root;
    if (index > features.size()) return std::nullopt;
    return features[index - 1];
}

std::uint8_t VirtualMouseSpec::versionOf(std::uint16_t feature) const {
    const auto it = featureVersions.find(feature);
    return it == featureVersions.end() ? 0 : it->second;
}

VirtualControl* VirtualMouseSpec::control(std::uint16_t cid) {
    // The first match wins if two controls share an id. The pointer leads into the vector, so
    // adding or removing controls can invalidate it.
    const auto it = std::find_if(controls.begin(), controls.end(), [&](const VirtualControl& c) { return c.cid == cid; });
    return it == controls.end() ? nullptr : &*it;
}

const VirtualControl* VirtualMouseSpec::control(std::uint16_t cid) const {
    // The cast only reuses the search above, which changes nothing.
    return const_cast<VirtualMouseSpec*>(this)->control(cid);
}

}  // namespace kestrilo::platform::sim
