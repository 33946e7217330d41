#pragma once
// The simulated desk of the mouse tests: the virtual devices of a scenario,
// a ManualClock, and a mouse service on them with its hooks recorded.
//
// Time moves only in settle(): it waits (without sleeping) until the worker
// rests, and whenever the worker instead waits for a HID++ answer that the
// HID thread no longer holds, moves the clock to that wait's deadline, so
// a silent device costs its time-out and nothing else. The worker's rest
// between passes is never cut short unless a test moves the clock itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/mouse/ClockSemaphore.h"
#include "app/mouse/MouseService.h"
#include "core/store/SettingsStore.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/hid/Scenario.h"
#include "platform/sim/hid/SimHid.h"
#include "tests/support/DiagLog.h"
#include "tests/support/Hex.h"

namespace kestrilo::testing {

using platform::sim::SimHidRequest;

inline std::string simResource(const std::string& name) {
    const char* root = std::getenv("KESTRILO_SOURCE_DIR");
    return std::string(root ? root : ".") + "/resources/sim/" + name;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One virtual mouse of a scenario: where it sits and what the service calls it.
struct VirtualMouseCase {
    std::string key;         // the interface
    std::uint8_t index = 0;  // its device index there
    std::string id;          // the mouse id the service gives it
    bool connected = true;
    platform::sim::VirtualMouseSpec spec;
};

// Every mouse of the scenario whose interface is plugged in.
inline std::vector<VirtualMouseCase> scenarioMice(const std::string& file = "devices.json") {
    std::vector<VirtualMouseCase> mice;
    auto devices = platform::sim::parseScenario(readText(simResource(file)));
    if (!devices) return mice;
    for (const auto& device : *devices) {
        if (!device.plugged) continue;
        const auto& spec = device.spec;
        const auto productId = spec.properties.productId.value_or(0);
        using Kind = platform::sim::VirtualInterfaceSpec::Kind;
        if (spec.kind == Kind::receiver) {
            for (const auto& pairing : spec.paired) {
                mice.push_back({spec.key, pairing.index, Hidpp::mouseId(productId, pairing.index, false),
                                pairing.connected, pairing.mouse});
            }
        } else if (spec.mouse && (spec.kind == Kind::cableMouse || spec.kind == Kind::bluetoothMouse)) {
            const bool bluetooth = spec.kind == Kind::bluetoothMouse;
            mice.push_back({spec.key, 0xFF, Hidpp::mouseId(productId, 0xFF, bluetooth), true, *spec.mouse});
        }
    }
    return mice;
}

inline std::string caseName(const ::testing::TestParamInfo<VirtualMouseCase>& info) {
    std::string name = info.param.id;
    std::ranges::replace(name, '-', '_');
    return name;
}

struct ButtonCall {
    std::string button;
    bool down = false;
    std::optional<std::string> deviceId;
    friend bool operator==(const ButtonCall&, const ButtonCall&) = default;
};

class MouseDesk {
public:
    explicit MouseDesk(bool canWrite = true, const std::string& scenario = "devices.json") {
        auto loaded = hid->loadScenarioFile(simResource(scenario));
        EXPECT_TRUE(loaded) << loaded.error().message;
        service = MouseService::create(canWrite, hid, clock);
        service->onDevicesChanged = [this](const std::vector<MouseInfo>& mice) {
            std::lock_guard lock(mutex_);
            lists_.push_back(mice);
        };
        service->onButton = [this](const std::string& button, bool down, const std::optional<std::string>& id) {
            std::lock_guard lock(mutex_);
            buttons_.push_back({button, down, id});
        };
        service->onMove = [this](double dx, double dy) {
            std::lock_guard lock(mutex_);
            moves_.emplace_back(dx, dy);
        };
        logStart_ = diagMessages(SettingsStore::dataDirectory()).size();
    }
    ~MouseDesk() {
        if (!service) return;
        service->stop();
        service.reset();  // joins its threads before the recorders go
    }
    MouseDesk(const MouseDesk&) = delete;
    MouseDesk& operator=(const MouseDesk&) = delete;

    void start() { service->start(); }

    // Gestures on, Logi Options+ as given, as the application says it.
    void allowDiverting(bool allowed = true, bool optionsPlus = false) { service->setDiverting(allowed, optionsPlus); }
    void want(std::map<std::string, DeviceSettings> devices) { service->setWanted(std::move(devices)); }

    // Waits until everything performed on the HID thread so far has run.
    void flushHid() {
        auto loop = service->hidLoop();
        if (!loop) return;
        std::promise<void> ran;
        auto done = ran.get_future();
        if (!loop->perform([&ran] { ran.set_value(); })) return;
        done.wait();
    }

    // Until the worker rests between passes (see the file comment).
    void settle(const std::string& thread = "Kestrilo mouse") {
        for (int round = 0; round < 10'000; ++round) {
            const bool sleeping = ClockSemaphore::awaitSleepers(
                [&](const auto& list) { return find(list, thread).has_value(); }, std::chrono::seconds(20));
            ASSERT_TRUE(sleeping) << thread << " never came to rest";
            flushHid();
            const auto seen = find(ClockSemaphore::sleepers(), thread);
            if (!seen) continue;
            if (seen->purpose == "mouse worker") {
                // Nothing the HID thread still holds may wake it.
                flushHid();
                const auto again = find(ClockSemaphore::sleepers(), thread);
                if (again && again->serial == seen->serial) return;
                continue;
            }
            if (seen->deadline > clock->now()) clock->advance(seen->deadline - clock->now());
        }
        FAIL() << "the worker never came to rest";
    }

    // Moves time on by `step`, then settles.
    void pass(platform::Duration step) {
        clock->advance(step);
        settle();
    }

    // The last list published, or empty.
    std::vector<MouseInfo> lastList() {
        std::lock_guard lock(mutex_);
        return lists_.empty() ? std::vector<MouseInfo>{} : lists_.back();
    }
    std::size_t publications() {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }
    std::optional<MouseInfo> mouse(const std::string& id) {
        for (auto& m : service->publishedMice()) {
            if (m.id == id) return m;
        }
        return std::nullopt;
    }
    std::vector<ButtonCall> buttons() {
        flushHid();
        std::lock_guard lock(mutex_);
        return buttons_;
    }
    std::vector<std::pair<double, double>> moves() {
        flushHid();
        std::lock_guard lock(mutex_);
        return moves_;
    }
    void clearEvents() {
        std::lock_guard lock(mutex_);
        buttons_.clear();
        moves_.clear();
    }

    // The diagnostic lines written since the desk was made (or since forgetLog).
    std::vector<std::string> log() {
        auto all = diagMessages(SettingsStore::dataDirectory());
        if (all.size() <= logStart_) return {};
        return {all.begin() + static_cast<std::ptrdiff_t>(logStart_), all.end()};
    }
    void forgetLog() { logStart_ = diagMessages(SettingsStore::dataDirectory()).size(); }
    bool logged(const std::string& line) {
        const auto lines = log();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::size_t loggedCount(const std::string& line) { return std::ranges::count(log(), line); }

    // Requests to one interface (all when empty) since the last clearRequests.
    std::vector<SimHidRequest> requests(const std::string& key = "", std::optional<std::uint16_t> feature = {}) {
        std::vector<SimHidRequest> out;
        for (auto& r : hid->requests()) {
            if (!key.empty() && r.interface != key) continue;
            if (feature && r.feature != feature) continue;
            out.push_back(std::move(r));
        }
        return out;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::sim::SimHid> hid = platform::sim::SimHid::create();
    std::shared_ptr<MouseService> service;

private:
    static std::optional<ClockSemaphore::Sleeper> find(const std::vector<ClockSemaphore::Sleeper>& list,
                                                       const std::string& thread) {
        for (const auto& s : list) {
            if (s.thread == thread) return s;
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::vector<std::vector<MouseInfo>> lists_;
    std::vector<ButtonCall> buttons_;
    std::vector<std::pair<double, double>> moves_;
    std::size_t logStart_ = 0;
};

}  // namespace kestrilo::testing
