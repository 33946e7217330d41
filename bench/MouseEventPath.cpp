// From a diverted control's raw-motion report of a virtual MX Master to the
// mouse service's onMove hook: the HID thread's delivery, reply matching
// skipped for a device event, the controls lookup and the unit conversion.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/mouse/MouseService.h"
#include "platform/sim/hid/SimHid.h"

namespace {

using namespace kestrilo;

struct Desk {
    Desk() {
        const char* root = std::getenv("KESTRILO_SOURCE_DIR");
        (void)hid->loadScenarioFile(std::string(root ? root : ".") + "/resources/sim/devices.json");
        service = MouseService::create(true, hid);
        service->onDevicesChanged = [this](const std::vector<MouseInfo>& mice) {
            for (const auto& m : mice) {
                if (m.id != "c548-1" || m.divertedButtons.empty()) continue;
                std::lock_guard lock(mutex);
                diverted = true;
                changed.notify_all();
            }
        };
        service->onMove = [this](double, double) {
            std::lock_guard lock(mutex);
            ++moves;
            changed.notify_all();
        };
        service->setDiverting(true, false);
        service->start();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return diverted; });
    }
    ~Desk() { service->stop(); }

    std::shared_ptr<platform::sim::SimHid> hid = platform::sim::SimHid::create();
    std::shared_ptr<MouseService> service;
    std::mutex mutex;
    std::condition_variable changed;
    bool diverted = false;
    long moves = 0;
};

void BM_RawMotionToOnMove(benchmark::State& state) {
    Desk desk;
    (void)desk.hid->press("bolt", 1, 0x00C3);
    long expected = 0;
    for (auto _ : state) {
        (void)desk.hid->move("bolt", 1, 3, -2);
        ++expected;
        std::unique_lock lock(desk.mutex);
        desk.changed.wait(lock, [&] { return desk.moves >= expected; });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawMotionToOnMove);

}  // namespace
