// kestrilo-settings: reads a JSON document and prints it re-encoded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/json/Parser.h"
#include "core/json/Writer.h"

int main(int argc, char** argv) {
    std::stringstream buffer;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestrilo-settings: cannot open %s\n", argv[1]);
            return 1;
        }
        buffer << in.rdbuf();
    } else {
        buffer << std::cin.rdbuf();
    }
    auto tree = kestrilo::json::parse(buffer.str());
    if (!tree) {
        std::fprintf(stderr, "kestrilo-settings: %s\n", tree.error().message.c_str());
        return 1;
    }
    auto text = kestrilo::json::write(*tree);
    if (!text) return 1;
    std::puts(text->c_str());
}
