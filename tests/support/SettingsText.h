#pragma once
// The text of a settings.json as the store writes it: the normalized
// defaults with a resolution of the test's choice, so that two saves of
// different DPIs are told apart by their bytes.

#include <cstdint>
#include <string>

#include "core/store/SettingsStore.h"

namespace kestrilo::testing {

inline std::string settingsText(std::int64_t dpi) {
    AppSettings settings = SettingsStore::normalize(AppSettings());
    settings.dpi = dpi;
    auto text = SettingsStore::encoder().encode(settings);
    return text ? *text : "";
}

}  // namespace kestrilo::testing
