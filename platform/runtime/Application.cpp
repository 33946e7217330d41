#include "platform/Application.h"

namespace kestrilo::platform {

Application::Application(std::shared_ptr<RunLoop> mainLoop, MenuBar& menuBar)
    : mainLoop_(std::move(mainLoop)), menuBar_(menuBar) {
    menuBar_.setApplicationResponder([this](std::string_view action) { return respond(action); });
}

Application::~Application() { menuBar_.setApplicationResponder(nullptr); }

void Application::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

int Application::run() {
    // The addresses the program was started with come in the loop's first
    // turn, while start-up has not finished, so that the delegate holds them
    // for its first window.
    if (!startUrls_.empty()) {
        mainLoop_->perform([this, urls = std::move(startUrls_)] {
            if (auto delegate = delegate_.lock()) delegate->applicationOpen(urls);
        });
    }
    mainLoop_->perform([this] {
        running_ = true;
        if (auto delegate = delegate_.lock()) delegate->applicationDidFinishLaunching();
    });
    mainLoop_->run();
    running_ = false;
    return exitStatus_.load();
}

void Application::terminate(int exitStatus) {
    if (terminateRequested_.exchange(true)) return;
    exitStatus_.store(exitStatus);
    auto perform = [this] {
        terminating_ = true;
        if (willTerminate_) willTerminate_();
        if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
        mainLoop_->stop();
    };
    // One turn later, so that what the current turn queued still goes out
    // (the answer to the click on Quit, say) before the loop stops.
    mainLoop_->perform([loop = mainLoop_, perform = std::move(perform)]() mutable { loop->perform(std::move(perform)); });
}

void Application::reopen() {
    mainLoop_->perform([this] {
        if (terminating_) return;
        if (auto delegate = delegate_.lock()) (void)delegate->applicationShouldHandleReopen(false);
    });
}

void Application::open(std::vector<std::string> urls) {
    mainLoop_->perform([this, urls = std::move(urls)] {
        if (terminating_) return;
        if (auto delegate = delegate_.lock()) delegate->applicationOpen(urls);
    });
}

bool Application::respond(std::string_view action) {
    if (action == "terminate:") {
        terminate();
        return true;
    }
    if (action == "hide:") {
        menuBar_.hide();
        return true;
    }
    if (action == "orderFrontStandardAboutPanel:") {
        menuBar_.orderFrontStandardAboutPanel();
        return true;
    }
    return false;
}

}  // namespace kestrilo::platform
