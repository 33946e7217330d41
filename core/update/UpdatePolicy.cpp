#include "core/update/UpdatePolicy.h"

#include "core/store/Locations.h"

namespace kestrilo {

std::filesystem::path UpdatePolicy::installedPath() {
    const auto home = Locations::home();
    if (!home) return {};
    return *home / "Applications" / "Kestrilo.app";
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
