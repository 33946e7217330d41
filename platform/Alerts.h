#pragma once
// Modal alerts: a message, an informative text and buttons, the first the
// default (Return). `runModal` returns only when the user answered.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform {

struct Alert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;         // at least one; the first is the default
    std::optional<std::size_t> escapeButton;  // the button that Escape presses, if any

    friend bool operator==(const Alert&, const Alert&) = default;
};

class Alerts {
public:
    virtual ~Alerts() = default;
    // The index of the button the user pressed. Blocks the calling thread.
    virtual std::size_t runModal(const Alert& alert) = 0;
};

}  // namespace kestrilo::platform
