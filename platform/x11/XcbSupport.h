#pragma once
// What the XCB readers of platform/x11 share: replies freed with the C
// allocator, and typed reads of property replies. Includes XCB; included
// only by the .cpp files of platform/x11.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::platform::xcb {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;
using PropertyReply = Reply<xcb_get_property_reply_t>;

// The longest text property read, in 32-bit units (as Xlib's reads).
inline constexpr std::uint32_t textLength = 1 << 14;

// The reply, or none when the window is gone or the connection is (the
// error, if any, is freed here).
template <class T, class Cookie, class Read>
Reply<T> replyOf(xcb_connection_t* c, Cookie cookie, Read read) {
    xcb_generic_error_t* error = nullptr;
    Reply<T> reply(read(c, cookie, &error));
    std::free(error);
    return reply;
}

inline PropertyReply replyOf(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    return replyOf<xcb_get_property_reply_t>(c, cookie, xcb_get_property_reply);
}

inline xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A text property in any of the string encodings, as bytes.
inline std::optional<std::string> textOf(const PropertyReply& reply) {
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// The 32-bit items of a property of `type`, or none when it is missing or
// of another type or format.
inline std::optional<std::vector<std::uint32_t>> longsOf(const PropertyReply& reply, xcb_atom_t type) {
    if (!reply || reply->type != type || reply->format != 32) return std::nullopt;
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(items, items + xcb_get_property_value_length(reply.get()) / 4);
}

inline std::optional<std::int64_t> cardinalOf(const PropertyReply& reply) {
    auto items = longsOf(reply, XCB_ATOM_CARDINAL);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
}

}  // namespace kestrilo::platform::xcb
