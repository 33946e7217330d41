/*
 * Serialises a game for the settings page, passing both optional strings through one helper so
 * that the page finds the same five keys each time.
 */
#include "core/shell/GameInfo.h"

namespace kestrilo {

namespace {
json::Value orNull(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
}  // namespace

json::Value GameInfo::toJSON() const {
    json::Object o;
    o.append("exe", exe);
    o.append("title", title);
    o.append("path", orNull(path));
    o.append("icon", orNull(icon));
    o.append("known", known);
    return o;
}

}  // namespace kestrilo
