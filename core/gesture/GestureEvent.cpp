/*
 * Flattens one engine report into a JSON object, writing an absent result or title as an explicit
 * null so that the keys never vary.
 */
#include "core/gesture/GestureEvent.h"

namespace kestrilo {

json::Value GestureEvent::toJSON() const {
    json::Object o;
    o.append("type", "gesture");
    o.append("button", button);
    o.append("phase", phase);
    o.append("dx", dx);
    o.append("dy", dy);
    o.append("progress", progress);
    o.append("result", result ? json::Value(rawValue(*result)) : json::Value());
    o.append("title", title ? json::Value(*title) : json::Value());
    return o;
}

}  // namespace kestrilo
