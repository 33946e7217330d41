#include "core/store/SyncBaseFile.h"

#include "core/store/FileSystem.h"

namespace kestrilo::SyncBaseFile {

void remove(const std::filesystem::path& directory) noexcept {
    try {
        FileSystem::removeIgnoringErrors(directory / name);
    } catch (...) {
        // Building the path can only fail for want of memory; the call still returns.
    }
}

}  // namespace kestrilo::SyncBaseFile
