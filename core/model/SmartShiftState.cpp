/*
 * Writes the wheel state as JSON, passing the two optional fields through orNull so the object
 * keeps its shape.
 */
#include "core/model/SmartShiftState.h"

#include "core/json/Fields.h"

namespace kestrilo {

json::Value SmartShiftState::toJSON() const {
    json::Object o;
    o.append("supported", supported);
    o.append("wheelMode", json::orNull(wheelMode));
    o.append("auto", automatic);
    o.append("sensitivity", json::orNull(sensitivity));
    return o;
}

}  // namespace kestrilo
