/*
 * Links a page in a browser with handlers inside the program. load starts a LoopbackWebHost and
 * gives it three callbacks, each of which moves its work onto the main loop before touching the
 * view; from there received parses the page's text and passes it to a registered handler.
 * evaluateJavaScript goes the other way, turning a script into JSON for the host to send. A
 * non-null host_ is what loaded means, and stopLoading clears it.
 */
#include "app/shell/BridgeWebView.h"

#include <fmt/format.h>

#include "core/json/Parser.h"
#include "core/shell/BridgeScript.h"
#include "core/shell/PageMessage.h"
#include "core/store/Diag.h"

namespace kestrilo {

namespace {
constexpr std::string_view handlerName = "kestrilo";
}

std::shared_ptr<BridgeWebView> BridgeWebView::create(SchemeHandler files, std::shared_ptr<platform::RunLoop> mainLoop) {
    return std::shared_ptr<BridgeWebView>(new BridgeWebView(std::move(files), std::move(mainLoop)));
}

BridgeWebView::BridgeWebView(SchemeHandler files, std::shared_ptr<platform::RunLoop> mainLoop)
    : files_(std::move(files)), mainLoop_(std::move(mainLoop)) {}

BridgeWebView::~BridgeWebView() { stopLoading(); }

void BridgeWebView::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, std::string name) {
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void BridgeWebView::removeScriptMessageHandler(std::string_view name) {
    if (auto it = handlers_.find(name); it != handlers_.end()) handlers_.erase(it);
}

bool BridgeWebView::load(std::string_view url) {
    if (url != SchemeHandler::start) return false;
    if (host_) return true;
    // weak_from_this works only on an object that a shared_ptr owns, which create ensures. The
    // view owns the host and the host is given these callbacks, so a strong pointer here could
    // keep both alive for good; a step that runs after the view is gone fails to lock and is
    // dropped.
    std::weak_ptr<BridgeWebView> weak = weak_from_this();
    auto hop = [weak, loop = mainLoop_](auto step) {
        loop->perform([weak, step = std::move(step)]() mutable {
            if (auto self = weak.lock()) step(*self);
        });
    };
    LoopbackWebHost::Events events{
        .message = [hop](std::string text) { hop([text = std::move(text)](BridgeWebView& v) mutable { v.received(std::move(text)); }); },
        .connected = [hop] { hop([](BridgeWebView& v) { if (v.onBridgeConnected) v.onBridgeConnected(); }); },
        .disconnected = [hop] { hop([](BridgeWebView& v) { if (v.onBridgeClosed) v.onBridgeClosed(); }); },
    };
    auto started = LoopbackWebHost::start(files_, std::move(events), mainLoop_->sharedClock());
    if (!started) {
        Diag::log([&] { return fmt::format("settings: WEB HOST FAILED {}", started.error().message); });
        return false;
    }
    host_ = std::move(*started);
    return true;
}

void BridgeWebView::stopLoading() {
    if (!host_) return;
    host_->stop();
    host_.reset();
}

std::optional<std::string> BridgeWebView::openAddress() {
    if (!host_) return std::nullopt;
    return host_->openAddress();
}

bool BridgeWebView::evaluateJavaScript(std::string_view script) {
    auto json = BridgeScript::payload(script);
    // Nothing is queued: a script given before load or after stopLoading is lost, and false is how
    // the caller learns it.
    if (!json || !host_) return false;
    return host_->send(std::string(*json));
}

void BridgeWebView::received(std::string text) {
    // Only a handler added under handlerName is reached, whatever else the map holds.
    auto it = handlers_.find(handlerName);
    if (it == handlers_.end()) return;
    // The page posts objects; anything that is not JSON within the limits is
    // not a message at all.
    auto value = json::parse(text, json::ParseLimits{.maxDepth = PageMessage::maxDepth, .maxBytes = PageMessage::maxBytes});
    if (!value) return;
    // Held while it runs: a handler may remove itself (the window closing).
    auto handler = it->second;
    handler->didReceive(ScriptMessage{std::string(handlerName), std::move(*value)});
}

}  // namespace kestrilo
