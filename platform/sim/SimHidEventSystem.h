#pragma once
// The HID event system of the simulated desktop: system-wide properties (the
// scroll speed under "HIDMouseScrollAcceleration" and
// "HIDScrollAcceleration"), the services of the input devices with
// properties of their own, and knobs to make it refuse: a key the system
// will not take from a client, a key one service will not take, a service
// list that cannot be had, a client that cannot be made.
//
// A value a client sets on the system is taken by every service that has
// that property and does not refuse it, as the real event system hands its
// settings down to the drivers.
//
// Thread-safe: one lock, never held while calling out.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HidEventSystemClient.h"

namespace kestrilo::platform {

class SimHidEventSystem final {
public:
    static std::shared_ptr<SimHidEventSystem> create();
    // The one event system of a simulated desktop run in this process.
    static const std::shared_ptr<SimHidEventSystem>& shared();

    SimHidEventSystem(const SimHidEventSystem&) = delete;
    SimHidEventSystem& operator=(const SimHidEventSystem&) = delete;

    // A new client of this system, or null while clients cannot be made.
    [[nodiscard]] std::shared_ptr<HidEventSystemClient> createClient();
    [[nodiscard]] int clientsCreated() const;
    void failClientCreation(bool fail);

    // The system's own properties, as the world holds them.
    [[nodiscard]] std::optional<PropertyValue> property(std::string_view key) const;
    void setProperty(std::string_view key, std::optional<PropertyValue> value);
    // A client's write of `key` to the system is refused (or taken again).
    void refuse(std::string_view key, bool refused = true);
    // The list of services cannot be had.
    void failServiceList(bool fail);

    // Services, in the order added; a name is unique (adding it again
    // replaces the service).
    void addService(std::string name, std::map<std::string, PropertyValue, std::less<>> properties = {});
    void removeService(std::string_view name);
    [[nodiscard]] std::vector<std::string> serviceNames() const;
    [[nodiscard]] std::optional<PropertyValue> serviceProperty(std::string_view service, std::string_view key) const;
    void setServiceProperty(std::string_view service, std::string_view key, std::optional<PropertyValue> value);
    void refuseOnService(std::string_view service, std::string_view key, bool refused = true);

private:
    class Client;
    class ServiceHandle;
    struct Service {
        std::string name;
        std::map<std::string, PropertyValue, std::less<>> properties;
        std::set<std::string, std::less<>> refused;
        std::uint64_t generation = 0;
    };

    SimHidEventSystem() = default;
    Service* find(std::string_view name);
    const Service* find(std::string_view name) const;
    Service* find(std::string_view name, std::uint64_t generation);

    // From the client and service handles.
    bool clientSet(std::string_view key, const PropertyValue& value);
    std::optional<std::vector<std::shared_ptr<HidServiceClient>>> clientServices();
    std::optional<PropertyValue> handleProperty(std::string_view name, std::uint64_t generation,
                                                std::string_view key) const;
    bool handleSet(std::string_view name, std::uint64_t generation, std::string_view key, const PropertyValue& value);

    std::weak_ptr<SimHidEventSystem> self_;
    mutable std::mutex mutex_;
    std::map<std::string, PropertyValue, std::less<>> properties_;
    std::set<std::string, std::less<>> refused_;
    std::vector<Service> services_;
    std::uint64_t nextGeneration_ = 1;
    bool failServiceList_ = false;
    bool failClients_ = false;
    int clientsCreated_ = 0;
};

}  // namespace kestrilo::platform
