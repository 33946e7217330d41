#pragma once

#include <string>

namespace kestrilo::platform {

// A failure of a platform call, cheap to copy: the errno (0 when the failure
// has no errno) and a short text that names the failed operation.
struct Error {
    int code = 0;
    std::string message;

    // "what: strerror(errno)" with the current errno.
    static Error fromErrno(std::string_view what);
    static Error fromErrno(std::string_view what, int errnoValue);
    static Error withMessage(std::string message) { return Error{0, std::move(message)}; }
};

}  // namespace kestrilo::platform
