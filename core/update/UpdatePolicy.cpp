#include "core/update/UpdatePolicy.h"

#include <system_error>

#include "core/store/Locations.h"

namespace kestrilo {

std::filesystem::path UpdatePolicy::installedPath() {
    const auto home = Locations::home().value_or(std::filesystem::path("/"));
    const auto path = home / "Applications" / "Kestrilo.app";
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

std::filesystem::path UpdatePolicy::installedExecutable() {
    return installedPath() / "Contents" / "MacOS" / "Kestrilo";
}

}  // namespace kestrilo
