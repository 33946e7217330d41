#include "core/update/UpdatePolicy.h"

#include <system_error>

#include "core/store/Locations.h"

namespace kestrilo {

std::filesystem::path UpdatePolicy::installedPath() {
    const auto home = Locations::home();
    if (!home) return {};
    // Compared as text with the running bundle's path, which the kernel gives
    // with every link followed: resolved the same way here, or a home folder
    // reached through a link would never count as the installed place.
    const auto path = *home / "Applications" / "Kestrilo.app";
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

std::filesystem::path UpdatePolicy::installedExecutable() {
    const auto app = installedPath();
    if (app.empty()) return {};
    return app / "Contents" / "MacOS" / "Kestrilo";
}

UpdatePolicy UpdatePolicy::of(const std::filesystem::path& bundlePath,
                              const std::map<std::string, std::string>& environment, bool autoUpdate,
                              bool requested) {
    const auto installed = installedPath();
    if (installed.empty() || bundlePath.native() != installed.native()) return reportOnly;
    if (const auto data = environment.find("KESTRILO_DATA"); data != environment.end() && !data->second.empty())
        return reportOnly;
    return autoUpdate || requested ? install : off;
}

}  // namespace kestrilo
