#pragma once
// Unpacks a release's zip archive into a staging folder in this process, one
// entry at a time, and stops at the first entry that would be unsafe to
// write. What is judged is what is really written, never only what the
// archive says of itself:
//
// - every entry's name, with "." components and doubled slashes taken out,
//   must be relative, free of ".." and backslashes, and given once;
// - every folder on the way to an entry must be a real folder of the staging
//   tree: nothing is ever written through a link, whether the link came
//   earlier in the archive or was there before;
// - only files, folders and symbolic links, with no setuid or setgid bit, no
//   hard link, no encrypted entry;
// - an entry's bytes are counted as they are written: none past the size the
//   entry announced, and none past the cap on the whole archive.
//
// A link is made as a link and never followed here; where links resolve is
// judged on the finished tree (StagedApp::treeProblem). On a refusal the
// folder holds what was written before it. Blocks; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace kestrilo {

class ZipUnpacker {
public:
    struct Limits {
        std::uint64_t bytes = 2ull << 30;  // written in all
        std::size_t entries = 100000;
    };

    struct Unpacked {
        std::size_t entries = 0;
        std::uint64_t bytes = 0;  // the bytes of files written
    };

    // Unpacks `archive` into `staging`, an existing folder; gives what was
    // written, or why the archive was refused (the message names the entry).
    [[nodiscard]] static std::expected<Unpacked, platform::Error> unpack(const std::filesystem::path& archive,
                                                                         const std::filesystem::path& staging,
                                                                         const Limits& limits);

    // The name with "." components and empty ones taken out, and no trailing
    // slash; nothing when it is empty or absolute, or holds a ".." component,
    // a backslash or a NUL.
    [[nodiscard]] static std::optional<std::string> normalName(std::string_view name);
};

}  // namespace kestrilo
