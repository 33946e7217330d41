#pragma once
// Every resolution a mouse's sensor takes, as its DPI list says: runs from
// one listed value to the next in even steps, and listed values on their own.
// A mouse refuses any other value, so a wanted resolution is brought to the
// nearest of these before it is kept or written.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/json/Value.h"

namespace kestrilo {

struct DpiChoices {
    struct Run {
        std::int64_t from = 0;
        std::int64_t to = 0;    // equal to `from` for a value on its own
        std::int64_t step = 0;  // 0 for a value on its own; `to` is taken even off the steps
        friend bool operator==(const Run&, const Run&) = default;
    };
    std::vector<Run> runs;  // in the list's order

    [[nodiscard]] bool empty() const { return runs.empty(); }
    [[nodiscard]] bool allows(std::int64_t dpi) const;
    // The value the mouse takes nearest to `dpi` (of two as near, the
    // higher); absent when nothing is known.
    [[nodiscard]] std::optional<std::int64_t> nearest(std::int64_t dpi) const;

    // [[from, to, step], ...] for the settings page.
    [[nodiscard]] json::Value toJSON() const;

    friend bool operator==(const DpiChoices&, const DpiChoices&) = default;
};

}  // namespace kestrilo
