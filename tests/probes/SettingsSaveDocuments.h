#pragma once
// The two settings documents that the save probe writes in turn, shared with
// the test that kills it, so that both sides know what a whole file holds.

#include "core/model/AppSettings.h"
#include "core/store/SettingsStore.h"

namespace kestrilo::testing {

inline AppSettings savedDocument(int which) {
    AppSettings settings = SettingsStore::normalize(AppSettings());
    settings.dpi = which == 0 ? 800 : 3200;
    settings.gamePaths["Game " + std::to_string(which)] = "/games/" + std::string(2000, which == 0 ? 'a' : 'b');
    return settings;
}

}  // namespace kestrilo::testing
