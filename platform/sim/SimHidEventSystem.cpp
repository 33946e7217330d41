/*
 * Keeps system-wide and per-service properties in memory behind one mutex and hands out client
 * objects that forward their calls to it. A client's write goes through clientSet, which honours
 * refusals and passes the value on to services, while setProperty writes the system map directly
 * and touches no service. Service handles carry a name and a generation number, and both are
 * compared on each access. Clients and handles own the system through shared pointers, while it
 * refers to itself weakly, so no ownership cycle forms.
 */
#include "platform/sim/SimHidEventSystem.h"

#include <algorithm>

namespace kestrilo::platform {

class SimHidEventSystem::Client final : public HidEventSystemClient {
public:
    explicit Client(std::shared_ptr<SimHidEventSystem> system) : system_(std::move(system)) {}

    std::optional<PropertyValue> property(std::string_view key) const override { return system_->property(key); }
    bool setProperty(std::string_view key, const PropertyValue& value) override {
        return system_->clientSet(key, value);
    }
    std::optional<std::vector<std::shared_ptr<HidServiceClient>>> services() const override {
        return system_->clientServices();
    }

private:
    std::shared_ptr<SimHidEventSystem> system_;
};

// Stands for the service it was made for: once that service is removed (or
// replaced under the same name) the handle reads nothing and sets nothing.
class SimHidEventSystem::ServiceHandle final : public HidServiceClient {
public:
    ServiceHandle(std::shared_ptr<SimHidEventSystem> system, std::string name, std::uint64_t generation)
        : system_(std::move(system)), name_(std::move(name)), generation_(generation) {}

    std::optional<PropertyValue> property(std::string_view key) const override {
        return system_->handleProperty(name_, generation_, key);
    }
    bool setProperty(std::string_view key, const PropertyValue& value) override {
        return system_->handleSet(name_, generation_, key, value);
    }

private:
    std::shared_ptr<SimHidEventSystem> system_;
    std::string name_;
    // Copied when the services are listed. addService draws a new number even for a name it
    // replaces, so an equal number means the same service and not just the same name.
    std::uint64_t generation_;
};

std::shared_ptr<SimHidEventSystem> SimHidEventSystem::create() {
    std::shared_ptr<SimHidEventSystem> system(new SimHidEventSystem());
    // Has to be set before createClient or clientServices runs, since both lock it to give out
    // owning pointers.
    system->self_ = system;
    return system;
}

const std::shared_ptr<SimHidEventSystem>& SimHidEventSystem::shared() {
    static const std::shared_ptr<SimHidEventSystem> system = create();
    return system;
}

std::shared_ptr<HidEventSystemClient> SimHidEventSystem::createClient() {
    {
        std::lock_guard lock(mutex_);
        if (failClients_) return nullptr;
        // A refused attempt is not counted, and the number does not drop when a client goes away.
        ++clientsCreated_;
    }
    return std::make_shared<Client>(self_.lock());
}

int SimHidEventSystem::clientsCreated() const {
    std::lock_guard lock(mutex_);
    return clientsCreated_;
}

void SimHidEventSystem::failClientCreation(bool fail) {
    std::lock_guard lock(mutex_);
    failClients_ = fail;
}

std::optional<PropertyValue> SimHidEventSystem::property(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto found = properties_.find(key);
    if (found == properties_.end()) return std::nullopt;
    return found->second;
}

// An empty value erases the key, and erasing an absent key changes nothing. The refusals in
// refused_ are not consulted here.
void SimHidEventSystem::setProperty(std::string_view key, std::optional<PropertyValue> value) {
    std::lock_guard lock(mutex_);
    if (value)
        properties_.insert_or_assign(std::string(key), std::move(*value));
    else if (auto found = properties_.find(key); found != properties_.end())
        properties_.erase(found);
}

// Affects later client writes; a value already stored under the key stays readable.
void SimHidEventSystem::refuse(std::string_view key, bool refused) {
    std::lock_guard lock(mutex_);
    if (refused)
        refused_.emplace(key);
    else if (auto found = refused_.find(key); found != refused_.end())
        refused_.erase(found);
}

void SimHidEventSystem::failServiceList(bool fail) {
    std::lock_guard lock(mutex_);
    failServiceList_ = fail;
}

void SimHidEventSystem::addService(std::string name, std::map<std::string, PropertyValue, std::less<>> properties) {
    std::lock_guard lock(mutex_);
    // The new service starts with no refusals, so replacing one also forgets what refuseOnService
    // had set for it.
    Service service{std::move(name), std::move(properties), {}, nextGeneration_++};
    // The name is read from the new service because the parameter has been moved from. Replacing
    // in place keeps the old position in the list.
    if (auto* existing = find(service.name))
        *existing = std::move(service);
    else
        services_.push_back(std::move(service));
}

void SimHidEventSystem::removeService(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::erase_if(services_, [&](const Service& service) { return service.name == name; });
}

std::vector<std::string> SimHidEventSystem::serviceNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& service : services_) names.push_back(service.name);
    return names;
}

std::optional<PropertyValue> SimHidEventSystem::serviceProperty(std::string_view name, std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* service = find(name);
    if (!service) return std::nullopt;
    auto found = service->properties.find(key);
    if (found == service->properties.end()) return std::nullopt;
    return found->second;
}

// An unknown service is ignored rather than created, and the service's own refusals do not apply
// to this path.
void SimHidEventSystem::setServiceProperty(std::string_view name, std::string_view key,
                                           std::optional<PropertyValue> value) {
    std::lock_guard lock(mutex_);
    auto* service = find(name);
    if (!service) return;
    if (value)
        service->properties.insert_or_assign(std::string(key), std::move(*value));
    else if (auto found = service->properties.find(key); found != service->properties.end())
        service->properties.erase(found);
}

void SimHidEventSystem::refuseOnService(std::string_view name, std::string_view key, bool refused) {
    std::lock_guard lock(mutex_);
    auto* service = find(name);
    if (!service) return;
    if (refused)
        service->refused.emplace(key);
    else if (auto found = service->refused.find(key); found != service->refused.end())
        service->refused.erase(found);
}

// The caller must hold mutex_. The result points into services_, so it must not be used after a
// service is added or removed.
SimHidEventSystem::Service* SimHidEventSystem::find(std::string_view name) {
    auto found = std::ranges::find(services_, name, &Service::name);
    return found == services_.end() ? nullptr : &*found;
}

const SimHidEventSystem::Service* SimHidEventSystem::find(std::string_view name) const {
    auto found = std::ranges::find(services_, name, &Service::name);
    return found == services_.end() ? nullptr : &*found;
}

// If a name was added as generation 1 and then again as generation 2, a handle holding 1 gets null
// although the name is still found.
SimHidEventSystem::Service* SimHidEventSystem::find(std::string_view name, std::uint64_t generation) {
    auto* service = find(name);
    return service && service->generation == generation ? service : nullptr;
}

// The system's own refusal stops the write before anything changes. Otherwise the call succeeds
// whatever the services do: one that has the key takes the value, one that refuses the key keeps
// its old value, and one without the key does not gain it.
bool SimHidEventSystem::clientSet(std::string_view key, const PropertyValue& value) {
    std::lock_guard lock(mutex_);
    if (refused_.contains(key)) return false;
    properties_.insert_or_assign(std::string(key), value);
    for (auto& service : services_) {
        auto found = service.properties.find(key);
        if (found != service.properties.end() && !service.refused.contains(key)) found->second = value;
    }
    return true;
}

std::optional<std::vector<std::shared_ptr<HidServiceClient>>> SimHidEventSystem::clientServices() {
    // Names and generations are copied under the lock and the handles built after it. A service
    // removed in between still gets a handle, which then reads nothing.
    std::vector<std::pair<std::string, std::uint64_t>> present;
    {
        std::lock_guard lock(mutex_);
        if (failServiceList_) return std::nullopt;
        for (const auto& service : services_) present.emplace_back(service.name, service.generation);
    }
    std::vector<std::shared_ptr<HidServiceClient>> handles;
    auto self = self_.lock();
    for (auto& [name, generation] : present)
        handles.push_back(std::make_shared<ServiceHandle>(self, std::move(name), generation));
    return handles;
}

std::optional<PropertyValue> SimHidEventSystem::handleProperty(std::string_view name, std::uint64_t generation,
                                                               std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* service = find(name);
    // The generation is checked by hand because the overload of find that takes one is not const.
    if (!service || service->generation != generation) return std::nullopt;
    auto found = service->properties.find(key);
    if (found == service->properties.end()) return std::nullopt;
    return found->second;
}

// Fails alike for a stale handle and a refused key. Unlike the hand-down in clientSet, it adds a
// key the service did not have, and it leaves the system's own value alone.
bool SimHidEventSystem::handleSet(std::string_view name, std::uint64_t generation, std::string_view key,
                                  const PropertyValue& value) {
    std::lock_guard lock(mutex_);
    auto* service = find(name, generation);
    if (!service || service->refused.contains(key)) return false;
    service->properties.insert_or_assign(std::string(key), value);
    return true;
}

}  // namespace kestrilo::platform
