#pragma once
// The settings window's web view. The page is shown by a real browser; this
// object is the host's side of it: it serves the page through a
// LoopbackWebHost (started by load, gone with stopLoading), hands the page's
// messages to the registered handlers on the main loop, and sends the host's
// messages over the bridge.
//
// evaluateJavaScript carries only the one script form the host ever sends,
// the page's receive call with one JSON object; any other script is refused,
// so the page never runs text from the host as code.
//
// Main loop only, except where said.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/LoopbackWebHost.h"
#include "app/shell/SchemeHandler.h"
#include "app/shell/ScriptMessageHandler.h"
#include "platform/InputEvent.h"
#include "platform/runtime/RunLoop.h"

namespace kestrilo {

class BridgeWebView : public std::enable_shared_from_this<BridgeWebView> {
public:
    static std::shared_ptr<BridgeWebView> create(SchemeHandler files, std::shared_ptr<platform::RunLoop> mainLoop);
    ~BridgeWebView();
    BridgeWebView(const BridgeWebView&) = delete;
    BridgeWebView& operator=(const BridgeWebView&) = delete;

    void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, std::string name);
    void removeScriptMessageHandler(std::string_view name);

    // Starts serving `url` (only the page's own start address is served).
    // False when it is not that address or the host cannot listen.
    bool load(std::string_view url);
    void stopLoading();
    [[nodiscard]] bool isLoaded() const { return host_ != nullptr; }

    // A fresh one-time address that opens the page; nothing when not loaded.
    [[nodiscard]] std::optional<std::string> openAddress();

    // True when the script was a receive call and went to the page; a script
    // of any other form is refused.
    bool evaluateJavaScript(std::string_view script);

    // Told (on the main loop) when the page's bridge connects and goes.
    std::function<void()> onBridgeConnected;
    std::function<void()> onBridgeClosed;

    [[nodiscard]] bool bridgeConnected() const { return host_ && host_->bridgeConnected(); }

    // The last mouse-down the view received; a browser keeps its own, so it
    // stays absent here.
    std::optional<platform::InputEvent> lastMouseDown;

private:
    BridgeWebView(SchemeHandler files, std::shared_ptr<platform::RunLoop> mainLoop);
    void received(std::string text);

    SchemeHandler files_;
    std::shared_ptr<platform::RunLoop> mainLoop_;
    std::unique_ptr<LoopbackWebHost> host_;
    std::map<std::string, std::shared_ptr<ScriptMessageHandler>, std::less<>> handlers_;
};

}  // namespace kestrilo
