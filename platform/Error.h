#pragma once
// The one error of the program: what every fallible call answers as
// `std::expected<T, Error>`, in every layer. Header-only, so that the logic
// layer may use it without linking anything of the platform's.

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrilo::platform {

// Cheap to copy: the errno (0 when the failure has none) and a short text
// that names the failed operation, or the code word a caller shows as it is.
struct Error {
    int code = 0;
    std::string message;

    // "what: strerror(errno)" with the current errno.
    static Error fromErrno(std::string_view what) { return fromErrno(what, errno); }
    static Error fromErrno(std::string_view what, int errnoValue) {
        std::string text(what);
        text += ": ";
        text += std::strerror(errnoValue);
        return Error{errnoValue, std::move(text)};
    }
    static Error withMessage(std::string message) { return Error{0, std::move(message)}; }

    friend bool operator==(const Error&, const Error&) = default;
};

// `return fail("text");` from a function answering std::expected<T, Error>.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::withMessage(std::move(message)));
}

}  // namespace kestrilo::platform

// KESTRILO_TRY(expr): `expr` is a std::expected<T, Error>; on failure the
// enclosing function returns its error, otherwise the expression yields the
// value (moved out), or nothing for std::expected<void, Error>. The
// enclosing function must answer std::expected<U, Error>. A GNU statement
// expression (g++ and clang).
#define KESTRILO_TRY(expr)                                                                \
    __extension__({                                                                       \
        auto&& kestriloTried_ = (expr);                                                   \
        if (!kestriloTried_) return std::unexpected(std::move(kestriloTried_).error());   \
        *std::move(kestriloTried_);                                                       \
    })
