#pragma once

namespace kestrilo::platform {

// How the application shows on the desktop: `regular` with a Dock icon and
// its main menu, `accessory` with neither (the status item only),
// `prohibited` not at all.
enum class ActivationPolicy { regular, accessory, prohibited };

}  // namespace kestrilo::platform
