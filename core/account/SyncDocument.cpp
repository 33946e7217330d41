#include "core/account/SyncDocument.h"

namespace kestrilo {

SyncDocument SyncDocument::withoutNulls() const {
    return SyncDocument(*JSONValue(root).withoutNulls().object());
}

json::Value SyncDocument::toJSON() const { return JSONValue(root).toJSON(); }

json::Result<SyncDocument> SyncDocument::fromJSON(const json::Value& v) {
    if (!v.isObject()) return json::fail("a sync document must be an object");
    auto tree = KESTRILO_TRY(JSONValue::fromJSON(v));
    return SyncDocument(*tree.object());
}

bool operator==(const SyncDocument& a, const SyncDocument& b) {
    if (a.root.size() != b.root.size()) return false;
    return JSONValue(a.root) == JSONValue(b.root);
}

}  // namespace kestrilo
