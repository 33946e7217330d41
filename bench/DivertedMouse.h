#pragma once
// The virtual MX Master of the default scenario (receiver "bolt", index 1)
// behind a started mouse service that has diverted its gesture button: what
// the benchmarks of the HID road stand on. Needs KESTRILO_SOURCE_DIR set to
// the checkout (or the checkout as the working folder).

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/mouse/MouseService.h"
#include "platform/sim/hid/SimHid.h"

namespace kestrilo::bench {

// The default scenario's file in the checkout.
inline std::string defaultScenarioFile() {
    const char* root = std::getenv("KESTRILO_SOURCE_DIR");
    return std::string(root ? root : ".") + "/resources/sim/devices.json";
}

struct DivertedMouse {
    static constexpr const char* receiver = "bolt";
    static constexpr std::uint8_t index = 1;
    static constexpr std::uint16_t gestureControl = 0x00C3;

    // `wire` sets the service's button and motion hooks (and starts what
    // they feed); it runs before the service starts. Returns once the
    // gesture button is diverted.
    explicit DivertedMouse(const std::function<void(MouseService&)>& wire) {
        (void)hid->loadScenarioFile(defaultScenarioFile());
        service = MouseService::create(MouseService::Access::readWrite, hid);
        service->onDevicesChanged = [this](const std::vector<MouseInfo>& mice) {
            for (const auto& m : mice) {
                if (m.id != "c548-1" || m.divertedButtons.empty()) continue;
                std::lock_guard lock(mutex);
                diverted = true;
                changed.notify_all();
            }
        };
        service->setDiverting(MouseService::Divert::allowed, MouseService::OptionsPlus::notRunning);
        wire(*service);
        service->start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return diverted; });
    }
    ~DivertedMouse() { service->stop(); }
    DivertedMouse(const DivertedMouse&) = delete;
    DivertedMouse& operator=(const DivertedMouse&) = delete;

    void press() { (void)hid->press(receiver, index, gestureControl); }
    void release() { (void)hid->release(receiver, index, gestureControl); }
    void move(std::int32_t dx, std::int32_t dy) { (void)hid->move(receiver, index, dx, dy); }

    std::shared_ptr<platform::sim::SimHid> hid = platform::sim::SimHid::create();
    std::shared_ptr<MouseService> service;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool diverted = false;
};

}  // namespace kestrilo::bench
