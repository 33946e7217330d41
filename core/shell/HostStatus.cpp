/*
 * Serialises the host status and looks on disk for the screenshot application. The two are
 * independent: toJSON writes the captureApp field as it stands, so the code that fills the struct
 * has to ask shottrInstalled first.
 */
#include "core/shell/HostStatus.h"

#include "core/store/FileSystem.h"
#include "core/store/Locations.h"

namespace kestrilo {

bool HostStatus::shottrInstalled() {
    if (FileSystem::exists("/Applications/Shottr.app")) return true;
    const auto home = Locations::home();
    // Without a home folder the answer is false, and the short circuit keeps the empty optional
    // from being dereferenced.
    return home && FileSystem::exists(*home / "Applications" / "Shottr.app");
}

json::Value HostStatus::toJSON() const {
    json::Object o;
    o.append("version", version);
    o.append("running", running);
    o.append("sandbox", sandbox);
    o.append("platform", platform);
    o.append("accessibility", accessibility);
    o.append("captureApp", captureApp);
    o.append("scroll", scroll.toJSON());
    if (wayland) o.append("wayland", true);
    if (xwayland) o.append("xwayland", true);
    if (statusItem != "shown") o.append("statusItem", statusItem);
    return o;
}

}  // namespace kestrilo
