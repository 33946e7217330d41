// A child process for the tests of saving under kills: saves one store of
// StoreSaves.h into the folder it is given, again and again, and writes
// "saved" to its standard output after each save, until it is killed.
//
//   kestrilo_store_save_probe STORE FOLDER

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "tests/probes/StoreSaves.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kestrilo_store_save_probe STORE FOLDER\n");
        return 2;
    }
    const std::string_view name = argv[1];
    for (const auto& store : kestrilo::testing::storeSaves()) {
        if (store.name != name) continue;
        auto save = store.saver(argv[2]);
        for (unsigned long i = 0;; ++i) {
            save(i);
            std::printf("saved\n");
            std::fflush(stdout);
        }
    }
    std::fprintf(stderr, "kestrilo_store_save_probe: no store \"%s\"\n", argv[1]);
    return 2;
}
