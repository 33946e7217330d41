#pragma once
// A simulated desk for the HID tests: the shipped device scenario, a manager
// matching what the mouse service matches, scheduled on a loop that the test
// itself turns (runUntilIdle), with a ManualClock for late answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/ManualClock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/sim/hid/Scenario.h"
#include "platform/sim/hid/SimHid.h"
#include "platform/sim/hid/SimHidDevice.h"
#include "tests/support/SourceRoot.h"
#include "tests/support/Hex.h"

namespace kestrilo::platform::sim::test {

using kestrilo::test::hex;
using kestrilo::test::padded;
using kestrilo::test::toHex;

inline std::string resourcePath(const std::string& relative) {
    return kestrilo::testing::sourceRoot() + "/resources/sim/" + relative;
}

// The four dictionaries the mouse service hands its manager.
inline std::vector<HidMatching> serviceMatching() {
    return {
        {.vendorId = 0x046D, .usagePage = 0xFF00, .usage = 2},
        {.vendorId = 0x046D, .transport = "Bluetooth"},
        {.vendorId = 0x046D, .transport = "Bluetooth Low Energy"},
        {.vendorId = 0x046D, .usagePage = 0xFF43},
    };
}

struct Received {
    std::uint32_t reportId;
    std::vector<std::uint8_t> bytes;
};

class SimHidFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = hid->loadScenarioFile(resourcePath("devices.json"));
        ASSERT_TRUE(loaded) << loaded.error().message;
        manager->setMatching(serviceMatching());
        matchedSub = manager->onMatched([this](const std::shared_ptr<HidDevice>& d) { matched.push_back(d); });
        removedSub = manager->onRemoved([this](const std::shared_ptr<HidDevice>& d) { removed.push_back(d); });
        manager->schedule(loop);
        loop->runUntilIdle();
    }

    std::shared_ptr<HidDevice> device(const std::string& key) {
        for (const auto& d : manager->devices()) {
            if (std::static_pointer_cast<SimHidDevice>(d)->key() == key) return d;
        }
        return nullptr;
    }

    // Opens the interface and collects its input reports (64-byte buffer).
    std::shared_ptr<HidDevice> open(const std::string& key, std::size_t buffer = 64) {
        auto d = device(key);
        EXPECT_TRUE(d) << key;
        if (!d) return nullptr;
        EXPECT_TRUE(d->open().ok()) << key;
        inputs.push_back(d->onInputReport(buffer, [this, key](std::uint32_t id, std::span<const std::uint8_t> r) {
            received[key].push_back({id, {r.begin(), r.end()}});
        }));
        return d;
    }

    // Sends a request (padded to a long report) and turns the loop.
    HidStatus send(const std::shared_ptr<HidDevice>& d, const std::string& request) {
        const auto bytes = padded(hex(request));
        const auto status = d->setOutputReport(bytes[0], bytes);
        loop->runUntilIdle();
        return status;
    }

    // The reports the interface delivered since the last call, as hex.
    std::vector<std::string> take(const std::string& key) {
        std::vector<std::string> out;
        for (const auto& r : received[key]) out.push_back(toHex(r.bytes));
        received[key].clear();
        return out;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RunLoop> loop = RunLoop::create("Kestrilo HID", clock);
    std::shared_ptr<SimHid> hid = SimHid::create();
    std::shared_ptr<HidManager> manager = hid->createManager();
    std::vector<std::shared_ptr<HidDevice>> matched, removed;
    Subscription matchedSub, removedSub;
    std::vector<Subscription> inputs;
    std::map<std::string, std::vector<Received>> received;
};

// The reply as the device sends it: the hex, zero-filled to 20 bytes.
inline std::string reply(const std::string& text) { return toHex(padded(hex(text))); }

}  // namespace kestrilo::platform::sim::test
