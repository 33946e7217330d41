/*
 * Writes the page's message; a default json::Value is the null that keeps "error" present on
 * success.
 */
#include "core/account/AccountResult.h"

namespace kestrilo {

json::Value AccountResult::toJSON() const {
    json::Object out;
    out.append("type", "accountResult");
    out.append("action", action);
    out.append("ok", ok);
    out.append("error", error ? json::Value(*error) : json::Value());
    if (retryAfter) out.append("retryAfter", *retryAfter);
    return out;
}

}  // namespace kestrilo
