/*
 * Lists the registry's applications under bundleIdentifier_ and leaves out self_, so a caller
 * never terminates its own process.
 */
#include "app/shell/RegistryInstances.h"

namespace kestrilo {

std::vector<std::int32_t> RegistryInstances::others() {
    std::vector<std::int32_t> found;
    for (const auto& application : registry_.list(bundleIdentifier_))
        if (application.pid != self_) found.push_back(application.pid);
    return found;
}

}  // namespace kestrilo
