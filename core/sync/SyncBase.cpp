#include "core/sync/SyncBase.h"

#include "core/store/FileSystem.h"

namespace kestrilo {

void SyncBase::deleteFrom(const std::filesystem::path& directory) noexcept {
    try {
        FileSystem::removeIgnoringErrors(directory / fileName);
    } catch (...) {
        // Building the path can only fail for want of memory; the call still returns.
    }
}

}  // namespace kestrilo
