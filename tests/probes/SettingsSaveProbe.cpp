// A child process for the tests of saving under kills: saves the two
// documents of SettingsSaveDocuments.h in turn into the folder it is given,
// and writes "saved" to its standard output after each save, until it is
// killed.
//
//   kestrilo_settings_save_probe FOLDER

#include <cstdio>
#include <filesystem>

#include "core/store/SettingsStore.h"
#include "tests/probes/SettingsSaveDocuments.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestrilo_settings_save_probe FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    for (unsigned long i = 0;; ++i) {
        (void)kestrilo::SettingsStore::save(kestrilo::testing::savedDocument(i % 2), folder);
        std::printf("saved\n");
        std::fflush(stdout);
    }
}
