// The settings bridge, end to end over its real loopback connection: one host
// message from `post` to the page's side of the socket, and one page message
// to its effect in the application. A live gesture view posts for every
// engine event, so one post must take well under a 60 Hz frame (16.7 ms).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <unistd.h>

#include "app/shell/SettingsWindowController.h"
#include "core/shell/BridgeScript.h"
#include "core/shell/GestureMessage.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "tests/app/shell/PageClient.h"

namespace {

using namespace kestrilo;

// The application's side: counts the device settings that arrive.
class CountingApp final : public SettingsWindowController::App {
public:
    const AppSettings& settings() const override { return live_; }
    void applySettings(AppSettings settings) override { live_ = std::move(settings); }
    void setDevice(const std::string&, DeviceSettings) override {
        std::lock_guard lock(mutex);
        ++devices;
        changed.notify_all();
    }
    HostStatus hostStatus() override { return {}; }
    MouseService* mouseService() override { return nullptr; }
    ActionRunner* actionRunner() override { return nullptr; }
    platform::Workspace* workspace() override { return nullptr; }
    void writeScrollSpeed(double) override {}
    void openAddress(const std::string&) override {}
    std::int64_t nowMilliseconds() override { return 0; }

    std::mutex mutex;
    std::condition_variable changed;
    long devices = 0;

private:
    AppSettings live_;
};

// A window on a main loop of its own, with a connected page.
struct Bridge {
    Bridge() {
        std::filesystem::create_directories(root);
        thread = platform::Thread::start("main", platform::QualityOfService::userInitiated, [loop = loop] { loop->run(); });
        std::promise<std::string> address;
        loop->perform([&] {
            window = SettingsWindowController::create(
                app, {.mainLoop = loop, .root = root, .present = [&](const std::string& a) { address.set_value(a); },
                      .gracePeriod = std::chrono::seconds(10)});
            window->show();
        });
        page = std::make_unique<testing::PageClient>(address.get_future().get());
        page->connect();
        // The bridge is up once a message gets through.
        page->send(R"({"type":"setDevice","name":"warm-up"})");
        waitForDevices(1);
    }
    ~Bridge() {
        page.reset();
        std::promise<void> gone;
        loop->perform([&] {
            window.reset();
            gone.set_value();
        });
        gone.get_future().wait();
        loop->stop();
        thread.join();
        std::filesystem::remove_all(root);
    }
    void waitForDevices(long count) {
        std::unique_lock lock(app.mutex);
        app.changed.wait(lock, [&] { return app.devices >= count; });
    }

    std::filesystem::path root = std::filesystem::temp_directory_path() / ("kestrilo-bench-" + std::to_string(::getpid()));
    std::shared_ptr<platform::RunLoop> loop = platform::RunLoop::create("main");
    std::thread thread;
    CountingApp app;
    std::shared_ptr<SettingsWindowController> window;
    std::unique_ptr<testing::PageClient> page;
};

void BM_GestureFromPostToPage(benchmark::State& state) {
    Bridge bridge;
    GestureEvent event{.button = "gesture", .phase = "move", .dx = 12.5, .dy = -30.25, .progress = 0.6,
                       .result = std::nullopt, .title = std::nullopt};
    for (auto _ : state) {
        bridge.loop->perform([&] { bridge.window->post(GestureMessage{event}); });
        auto received = bridge.page->receive();
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_GestureFromPostToPage)->Unit(benchmark::kMicrosecond);

void BM_PageMessageToItsEffect(benchmark::State& state) {
    Bridge bridge;
    long expected = 1;
    for (auto _ : state) {
        bridge.page->send(R"({"type":"setDevice","name":"MX Master 3S","dpi":1600,"smartShift":{"auto":true,"sensitivity":20}})");
        bridge.waitForDevices(++expected);
    }
}
BENCHMARK(BM_PageMessageToItsEffect)->Unit(benchmark::kMicrosecond);

void BM_EncodeGestureScript(benchmark::State& state) {
    GestureEvent event{.button = "gesture", .phase = "move", .dx = 12.5, .dy = -30.25, .progress = 0.6,
                       .result = std::nullopt, .title = std::nullopt};
    for (auto _ : state) {
        auto text = BridgeScript::encode(GestureMessage{event}.toJSON());
        auto script = BridgeScript::receiveCall(*text);
        benchmark::DoNotOptimize(BridgeScript::payload(script));
    }
}
BENCHMARK(BM_EncodeGestureScript);

}  // namespace
