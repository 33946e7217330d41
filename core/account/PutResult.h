#pragma once
// The outcome of uploading the settings: saved at a new revision, or refused
// because the server moved on, with its current copy.

#include <cstdint>
#include <variant>

#include "core/account/RemoteSettings.h"

namespace kestrilo {

struct PutResult {
    struct Saved {
        std::int64_t revision = 0;
        friend bool operator==(const Saved&, const Saved&) = default;
    };
    struct Conflict {
        RemoteSettings current;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };

    static PutResult saved(std::int64_t revision) { return PutResult{Saved{revision}}; }
    static PutResult conflict(RemoteSettings current) { return PutResult{Conflict{std::move(current)}}; }

    [[nodiscard]] const Saved* asSaved() const { return std::get_if<Saved>(&value); }
    [[nodiscard]] const Conflict* asConflict() const { return std::get_if<Conflict>(&value); }

    std::variant<Saved, Conflict> value;
    friend bool operator==(const PutResult&, const PutResult&) = default;
};

}  // namespace kestrilo
