#pragma once
// The games Kestrilo knows by name. The order of `entries` is part of the
// contract: it is the order of the default pause list (AppSettings) and of
// the games that discovery reports (GameCatalog).

#include <string_view>
#include <vector>

namespace kestrilo::KnownGames {

struct Entry {
    std::string_view title;                // shown to the user
    std::string_view exe;                  // goes into the pause list
    std::vector<std::string_view> files;   // names whose presence on disk means "installed"
};

// Built once, on first use; read-only afterwards, so any thread may read it.
const std::vector<Entry>& entries();

}  // namespace kestrilo::KnownGames
