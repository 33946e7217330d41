#pragma once
// A "chromium" for the program to hand its page to, first in the PATH the
// test gives it: it only notes its arguments, and the test then plays the
// browser, following the address of the page it was asked to open.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/AppProcess.h"

namespace kestrilo::testing {

// A browser that notes the last argument of each start, the page it is to open.
class NoteTakingBrowser {
public:
    explicit NoteTakingBrowser(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const auto program = folder_ / "chromium";
        std::ofstream(program) << "#!/bin/sh\nfor a; do page=$a; done\nprintf '%s\\n' \"$page\" >> '" << (folder_ / "asked").string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    // How many pages it was asked to open so far.
    std::size_t asked() const {
        std::ifstream asked(folder_ / "asked");
        std::size_t lines = 0;
        for (std::string line; std::getline(asked, line);) ++lines;
        return lines;
    }
    // A PATH that finds it first.
    std::string path() const { return folder_.string() + ":" + std::getenv("PATH"); }

    // The one-time address of the next page it was asked to open, read from
    // the page that leads there.
    std::optional<std::string> nextAddress() {
        std::string line;
        if (!AppProcess::until([&] {
                std::ifstream asked(folder_ / "asked");
                for (std::size_t i = 0; i <= taken_; ++i)
                    if (!std::getline(asked, line)) return false;
                return true;
            }))
            return std::nullopt;
        ++taken_;
        const std::string prefix = "--app=file://";
        if (!line.starts_with(prefix)) return std::nullopt;
        std::ifstream page(decoded(line.substr(prefix.size())));
        const std::string text((std::istreambuf_iterator<char>(page)), {});
        std::smatch found;
        if (!std::regex_search(text, found, std::regex(R"re(location\.replace\("([^"]+)"\))re"))) return std::nullopt;
        return found[1].str();
    }

private:
    static std::string decoded(const std::string& escaped) {
        std::string out;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '%' && i + 2 < escaped.size()) {
                out += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += escaped[i];
            }
        }
        return out;
    }

    std::filesystem::path folder_;
    std::size_t taken_ = 0;
};

}  // namespace kestrilo::testing
