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
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/mouse/ClockSemaphore.h"
#include "app/mouse/MouseService.h"
#include "core/hidpp/Hidpp.h"
#include "core/store/SettingsStore.h"
#include "platform/runtime/ManualClock.h"
#include "platform/sim/hid/Scenario.h"
#include "platform/sim/hid/SimHid.h"
#include "tests/app/mouse/NamedThread.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/DiagLog.h"
#include "tests/support/Hex.h"
#include "tests/support/HidrawWorld.h"

namespace kestrilo::testing {

using platform::sim::SimHidRequest;

inline std::string simResource(const std::string& name) {
    return sourceRoot() + "/resources/sim/" + name;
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
    // Interfaces open in scenario order: a second one of a product id is
    // instance 2.
    std::map<std::pair<std::int64_t, bool>, int> instances;
    for (const auto& device : *devices) {
        if (!device.plugged) continue;
        const auto& spec = device.spec;
        const auto productId = spec.properties.productId.value_or(0);
        using Kind = platform::sim::VirtualInterfaceSpec::Kind;
        const bool bluetooth = spec.kind == Kind::bluetoothMouse;
        if (spec.kind == Kind::plain) continue;
        const int instance = ++instances[{productId, bluetooth}];
        if (spec.kind == Kind::receiver) {
            for (const auto& pairing : spec.paired) {
                mice.push_back({spec.key, pairing.index, Hidpp::mouseId(productId, pairing.index, false, instance),
                                pairing.connected, pairing.mouse});
            }
        } else if (spec.mouse) {
            mice.push_back({spec.key, 0xFF, Hidpp::mouseId(productId, 0xFF, bluetooth, instance), true, *spec.mouse});
        }
    }
    return mice;
}

inline void PrintTo(const VirtualMouseCase& m, std::ostream* os) { *os << m.id; }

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
    friend void PrintTo(const ButtonCall& c, std::ostream* os) {
        *os << c.button << (c.down ? " down " : " up ") << c.deviceId.value_or("-");
    }
};

class MouseDesk {
public:
    struct Options {
        bool canWrite = true;
        bool inputMonitoring = true;  // the Bluetooth mouse may be opened
        bool everyMouseOn = true;     // the mice paired but switched off are switched on
        std::string scenario = "devices.json";
        // False: the service comes from elsewhere (adopt()), hooks included.
        bool ownService = true;
        // Over hidraw with the receivers as Linux's Logitech drivers show them.
        std::optional<platform::SimHidraw::Options> linuxDrivers{};
    };
    MouseDesk() : MouseDesk(Options{}) {}
    explicit MouseDesk(Options options) {
        auto loaded = hid->loadScenarioFile(simResource(options.scenario));
        EXPECT_TRUE(loaded) << loaded.error().message;
        if (options.inputMonitoring) hid->setListenEventAccess(platform::ListenEventAccess::granted);
        if (options.everyMouseOn) {
            for (const auto& m : scenarioMice(options.scenario)) {
                if (!m.connected) EXPECT_TRUE(hid->connect(m.key, m.index));
            }
        }
        if (!options.ownService) {
            logStart_ = diagMessages(SettingsStore::dataDirectory(), LastLine::mayBeUnfinished).size();
            return;
        }
        const bool canWrite = options.canWrite;
        // KESTRILO_TEST_HID=hidraw: the same desk seen through the Linux hidraw backend.
        if (options.linuxDrivers) {
            hidraw = std::make_unique<HidrawWorld>(hid, clock, *options.linuxDrivers);
        } else if (const char* backend = std::getenv("KESTRILO_TEST_HID"); backend && std::string(backend) == "hidraw") {
            hidraw = std::make_unique<HidrawWorld>(hid, clock);
        }
        service = MouseService::create(canWrite ? MouseService::Access::readWrite : MouseService::Access::readOnly,
                                       hidraw ? std::shared_ptr<platform::HidSystem>(hidraw->system) : hid,
                                       clock);
        service->onDevicesChanged = [this](const std::vector<MouseInfo>& mice) {
            {
                std::lock_guard lock(mutex_);
                lists_.push_back(mice);
            }
            listed_.notify_all();
        };
        service->onButton = [this](const std::string& button, bool down, const std::optional<std::string>& id) {
            std::lock_guard lock(mutex_);
            buttons_.push_back({button, down, id});
        };
        service->onMove = [this](double dx, double dy) {
            std::lock_guard lock(mutex_);
            moves_.emplace_back(dx, dy);
        };
        service->onButtonForgotten = [this](const std::string& button, const std::string& id) {
            std::lock_guard lock(mutex_);
            forgotten_.push_back({button, false, id});
        };
        logStart_ = diagMessages(SettingsStore::dataDirectory(), LastLine::mayBeUnfinished).size();
    }
    ~MouseDesk() {
        if (!service) return;
        service->stop();
        service.reset();  // joins its threads before the recorders go
    }
    MouseDesk(const MouseDesk&) = delete;
    MouseDesk& operator=(const MouseDesk&) = delete;

    // A service made by the code under test, on `hid` and `clock`.
    void adopt(std::shared_ptr<MouseService> made) { service = std::move(made); }

    void start() { service->start(); }
    // Started, and the first pass done.
    void startAndSettle() {
        start();
        settle();
    }

    // Gestures on, Logi Options+ as given, as the application says it.
    void allowDiverting(MouseService::Divert divert = MouseService::Divert::allowed,
                        MouseService::OptionsPlus optionsPlus = MouseService::OptionsPlus::notRunning) {
        service->setDiverting(divert, optionsPlus);
    }
    void want(std::map<std::string, DeviceSettings> devices) { service->setWanted(std::move(devices)); }

    // Waits until everything performed on the HID thread so far has run.
    void flushHid() {
        if (hidraw) hidraw->mirror->flush();
        auto loop = service->hidLoop();
        if (!loop) return;
        // Over hidraw an answer is read when the loop polls: a second turn lets it.
        for (int turn = 0; turn < (hidraw ? 2 : 1); ++turn) {
            std::promise<void> ran;
            auto done = ran.get_future();
            if (!loop->perform([&ran] { ran.set_value(); })) return;
            done.wait();
        }
    }

    // Until the worker rests between passes (see the file comment).
    void settle(const std::string& thread = "Kestrilo mouse") {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            // The worker's wait; or, while the worker is held up behind
            // another thread's request, that thread's wait for a reply.
            std::optional<ClockSemaphore::Sleeper> first;
            const auto pick = [&](const std::vector<ClockSemaphore::Sleeper>& list) {
                if (auto own = find(list, thread)) return own;
                return findHidpp(list);
            };
            ClockSemaphore::awaitSleepers([&](const auto& list) { return (first = pick(list)).has_value(); },
                                          std::chrono::milliseconds(50));
            if (!first) continue;
            // An answer the devices already sent is in the HID thread's queue:
            // let it arrive before deciding that none comes.
            flushHid();
            const auto seen = pick(ClockSemaphore::sleepers());
            if (!seen || seen->serial != first->serial) continue;
            if (seen->thread == thread && seen->purpose == "mouse worker") {
                flushHid();
                const auto again = find(ClockSemaphore::sleepers(), thread);
                if (again && again->serial == seen->serial) return;
                continue;
            }
            clock->advance(seen->deadline - clock->now());
        }
        FAIL() << thread << " never came to rest";
    }

    // Moves time on by `step` (after the HID thread took in what the
    // devices sent so far), then settles.
    void pass(platform::Duration step) {
        flushHid();
        clock->advance(step);
        settle();
    }

    // Until the worker waits for an answer that `key` will not give.
    bool awaitLostRequest(const std::string& key) {
        return ClockSemaphore::awaitSleepers(
            [&](const auto& list) {
                const bool waiting = std::ranges::any_of(list, [](const auto& s) {
                    return s.thread == "Kestrilo mouse" && s.purpose == "HID++ reply" && !s.signalled;
                });
                if (!waiting) return false;
                const auto log = requests(key);
                return !log.empty() && log.back().outcome == SimHidRequest::Outcome::unanswered;
            },
            std::chrono::seconds(20));
    }

    // The last list published, or empty.
    std::vector<MouseInfo> lastList() {
        std::lock_guard lock(mutex_);
        return lists_.empty() ? std::vector<MouseInfo>{} : lists_.back();
    }
    // Until one of the lists published after the first `since` satisfies
    // `wanted`; false after 20 s of real time, which only keeps a broken
    // test from hanging.
    bool awaitList(std::size_t since, const std::function<bool(const std::vector<MouseInfo>&)>& wanted) {
        std::unique_lock lock(mutex_);
        return listed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::any_of(lists_.begin() + static_cast<std::ptrdiff_t>(std::min(since, lists_.size())),
                               lists_.end(), wanted);
        });
    }
    // Until `line` is in the log (see awaitList for the limit).
    bool awaitLogged(const std::string& line) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!logged(line)) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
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
    // The held buttons the service let go of without a release.
    std::vector<ButtonCall> forgotten() {
        flushHid();
        std::lock_guard lock(mutex_);
        return forgotten_;
    }
    void clearEvents() {
        std::lock_guard lock(mutex_);
        buttons_.clear();
        moves_.clear();
        forgotten_.clear();
    }

    // The diagnostic lines written since the desk was made (or since forgetLog).
    std::vector<std::string> log() {
        auto all = diagMessages(SettingsStore::dataDirectory(), LastLine::mayBeUnfinished);
        if (all.size() <= logStart_) return {};
        return {all.begin() + static_cast<std::ptrdiff_t>(logStart_), all.end()};
    }
    void forgetLog() { logStart_ = diagMessages(SettingsStore::dataDirectory(), LastLine::mayBeUnfinished).size(); }
    bool logged(const std::string& line) {
        const auto lines = log();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::size_t loggedCount(const std::string& line) {
        const auto lines = log();
        return static_cast<std::size_t>(std::ranges::count(lines, line));
    }

    // Lets a call blocked on another thread (named `thread`) come to its
    // end, moving the clock past each HID++ wait it makes on the way.
    template <class Waiter>
    void finish(Waiter& waiter, const std::string& thread) {
        while (!waiter.finished()) {
            ClockSemaphore::awaitSleepers(
                [&](const auto& list) { return waiter.finished() || find(list, thread).has_value(); },
                std::chrono::milliseconds(50));
            flushHid();
            if (auto seen = find(ClockSemaphore::sleepers(), thread); seen && seen->deadline > clock->now()) {
                clock->advance(seen->deadline - clock->now());
            }
        }
    }

    // The quit's give-back, on a thread named as the main one, with the
    // clock moved past each HID++ wait it makes.
    void giveBackAtQuit() {
        NamedThread<bool> quitting("main", [&] {
            service->restoreAll(MouseService::OptionsPlus::notRunning);
            return true;
        });
        finish(quitting, "main");
        EXPECT_TRUE(quitting.get());
    }

    // The parameters (their first `length` bytes, as hex) of the requests
    // of one function of one mouse's feature, in the order sent.
    std::vector<std::string> sent(const std::string& key, std::uint8_t device, std::uint16_t feature,
                                  std::uint8_t function, std::size_t length = 5) {
        std::vector<std::string> out;
        for (const auto& r : requests(key, feature)) {
            if (r.device != device || r.function != function) continue;
            const auto n = std::min(length, r.params.size());
            out.push_back(test::toHex(std::span(r.params).first(n)));
        }
        return out;
    }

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
    std::unique_ptr<HidrawWorld> hidraw;  // set when the desk runs over hidraw
    std::shared_ptr<MouseService> service;

private:
    // A thread that waits and will not wake by itself: not signalled, and
    // its deadline still ahead.
    std::optional<ClockSemaphore::Sleeper> find(const std::vector<ClockSemaphore::Sleeper>& list,
                                                const std::string& thread) const {
        const auto now = clock->now();
        for (const auto& s : list) {
            if (s.thread == thread && !s.signalled && s.deadline > now) return s;
        }
        return std::nullopt;
    }

    std::optional<ClockSemaphore::Sleeper> findHidpp(const std::vector<ClockSemaphore::Sleeper>& list) const {
        const auto now = clock->now();
        for (const auto& s : list) {
            if (s.purpose.starts_with("HID++") && !s.signalled && s.deadline > now) return s;
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::condition_variable listed_;
    std::vector<std::vector<MouseInfo>> lists_;
    std::vector<ButtonCall> buttons_;
    std::vector<std::pair<double, double>> moves_;
    std::vector<ButtonCall> forgotten_;
    std::size_t logStart_ = 0;
};

}  // namespace kestrilo::testing
