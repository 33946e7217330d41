#include "core/shell/HostStatus.h"

namespace kestrilo {

json::Value HostStatus::toJSON() const {
    json::Object o;
    o.append("version", version);
    o.append("running", running);
    o.append("sandbox", sandbox);
    o.append("platform", platform);
    o.append("accessibility", accessibility);
    o.append("captureApp", captureApp);
    o.append("scroll", scroll.toJSON());
    return o;
}

}  // namespace kestrilo
