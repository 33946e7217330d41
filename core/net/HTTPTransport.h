#pragma once
// The one seam through which every request to the account service passes.
// The logic layer knows only this interface; the application layer supplies
// the network behind it.

#include <expected>
#include <functional>

#include "core/net/Cancellation.h"
#include "core/net/HTTPRequest.h"
#include "core/net/HTTPResponse.h"
#include "core/net/TransportError.h"

namespace kestrilo {

using HTTPResult = std::expected<HTTPResponse, TransportError>;

class HTTPTransport {
public:
    using Completion = std::move_only_function<void(HTTPResult)>;

    virtual ~HTTPTransport() = default;

    // Sends one request and calls `completion` exactly once with the reply
    // (any status is a reply) or the reason there is none. Returns at once;
    // callable from any thread, any number of times at the same time. The
    // completion runs on a thread of the transport's own, never on the
    // caller's loop, so that a caller blocked waiting for it still gets it;
    // it must hop to its own thread before touching its state and must not
    // block. Cancelling `cancellation` abandons the request: the completion
    // then gets a `cancelled` error.
    virtual void send(HTTPRequest request, Completion completion, Cancellation cancellation = {}) = 0;
};

}  // namespace kestrilo
