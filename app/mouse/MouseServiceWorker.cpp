// The worker "Kestrilo mouse": requests, polling device indexes, applying,
// syncing the diverted buttons and publishing the list of mice.

#include <algorithm>

#include <fmt/format.h>

#include "app/mouse/MouseService.h"
#include "core/hidpp/ControlNames.h"
#include "core/hidpp/Discovery.h"
#include "core/store/Diag.h"
#include "core/store/SettingsStore.h"

namespace kestrilo {

// Static, with its own reference to the semaphore, because the service may be destroyed during the
// wait. Each round serves the requests, lets the service go, waits, and takes the next requests;
// it ends when the service is gone or stopping.
void MouseService::runWorker(std::weak_ptr<MouseService> weak, std::shared_ptr<ClockSemaphore> wake) {
    // The service is held only while a pass runs, never while waiting, so
    // that its owner can let it go meanwhile.
    Requests taken;
    {
        auto self = weak.lock();
        if (!self) return;
        taken = self->takeRequests();
    }
    if (taken.stopping) return;
    bool timedOut = true;  // the first pass polls everything
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) return;
            self->serveRequests(taken, timedOut);
        }
        // True when no signal came within passInterval. Such a round is the regular full poll; a
        // signalled one does only what its flags ask.
        timedOut = !wake->waitUntil(wake->clock()->now() + passInterval);
        auto self = weak.lock();
        if (!self) return;
        taken = self->takeRequests();
        if (taken.stopping) return;
    }
}

MouseService::Requests MouseService::takeRequests() {
    std::lock_guard lock(gate);
    // The values are matched to the members of Requests by position. They are all flags, so a
    // changed order would still compile and mix up the requests.
    Requests taken{applyRequested, refreshRequested, divertRequested, rereadRequested, wheelCheckRequested, stopping};
    // The flags are cleared under the same lock that read them, so a request made during a pass
    // stays for the next one. stopping is left set, so later calls still see it.
    applyRequested = refreshRequested = divertRequested = rereadRequested = wheelCheckRequested = false;
    return taken;
}

bool MouseService::isStopping() {
    std::lock_guard lock(gate);
    return stopping;
}

// Copies the channels out so that gate is not held during the slow calls made on them. A channel
// may still break after this.
std::vector<MouseService::Channel> MouseService::liveChannels() {
    std::lock_guard lock(gate);
    std::vector<Channel> live;
    for (const auto& channel : channels_) {
        if (!channel->broken()) live.push_back(channel);
    }
    return live;
}

// poll() has to come first, since the later steps work from the slots_ and known_ it fills.
// Publishing comes last so that the list shows the outcome of applying and syncing.
void MouseService::serveRequests(const Requests& taken, bool timedOut) {
    if (timedOut || taken.apply || taken.refresh || taken.reread) {
        // Searching all indexes is kept for the timed pass and an explicit refresh; applying or
        // rereading only visits the mice already found.
        const auto ids = poll(timedOut || taken.refresh ? Reach::everyIndex : Reach::found);
        markReturned(ids);
        scheduleWheelChecks(ids);
        std::vector<std::string> targets;
        if (taken.apply) {
            // New settings concern each connected mouse. Otherwise only those that just came
            // online are set up, plus, on a timed pass, those whose wheel direction no longer
            // matches; the search keeps an id from being listed twice.
            for (const auto& [id, slot] : slots_) targets.push_back(id);
        } else {
            targets = ids;
            if (timedOut) {
                for (const auto& id : invertDrifted()) {
                    if (std::ranges::find(ids, id) == ids.end()) targets.push_back(id);
                }
            }
        }
        applyTo(targets);
        syncControls(timedOut ? Verify::yes : Verify::no);
        if (taken.wheelCheck) checkWheels();
        // Diverting and wheel checks need no poll and use the slots_ left by the last one.
        publish();
    } else if (taken.divert || taken.wheelCheck) {
        if (taken.divert) syncControls();
        if (taken.wheelCheck) checkWheels();
        publish();
    }
}

void MouseService::scheduleWheelChecks(const std::vector<std::string>& cameOnline) {
    bool any = false;
    for (const auto& id : cameOnline) {
        const auto slot = slots_.find(id);
        if (slot == slots_.end() || !slot->second.channel->receiver().systemSetsWheelMode) continue;
        // Coming online again replaces the earlier due time, so the delay starts over.
        wheelChecks_.insert_or_assign(id, clock_->now() + wheelCheckDelay);
        any = true;
    }
    // One wake-up serves them all: it is requested after the last due time was set, with the same
    // delay.
    if (any) requestWheelCheckAfter(wheelCheckDelay);
}

// Rereads the wheel directions of the mice whose delay has passed and applies the settings again
// where a direction has changed from what is wanted. Mice not yet due stay in wheelChecks_.
void MouseService::checkWheels() {
    const auto now = clock_->now();
    std::vector<std::string> due;
    for (auto it = wheelChecks_.begin(); it != wheelChecks_.end();) {
        if (it->second > now) {
            ++it;
            continue;
        }
        due.push_back(it->first);
        // erase() returns the next entry, so the loop steps forward only in the other branch.
        it = wheelChecks_.erase(it);
    }
    for (const auto& id : due) {
        if (isStopping()) return;
        const auto slot = slots_.find(id);
        const auto record = known_.find(id);
        if (slot == slots_.end() || record == known_.end()) continue;
        for (const auto wheel : allWheels) {
            // This tests whether a direction is known, not whether it is inverted: a stored false
            // is reread too. A wheel without a known direction is skipped.
            if (wheel == Wheel::scroll ? record->second.invertScroll : record->second.invertThumbWheel) {
                readInvert(wheel, slot->second.channel, slot->second.device, record->second);
            }
        }
    }
    std::vector<std::string> drifted;
    for (const auto& id : invertDrifted()) {
        // invertDrifted() looks at all connected mice, but only those checked just now are written
        // to.
        if (std::ranges::find(due, id) != due.end()) drifted.push_back(id);
    }
    applyTo(drifted);
}

std::string MouseService::onlineLine(const MouseInfo& info) {
    const auto orUnknown = [](const std::optional<std::int64_t>& v) {
        return v ? std::to_string(*v) : std::string("?");
    };
    // Here "n/a" means the onboard state is unknown, while "false" is a mouse that reported host
    // mode.
    const std::string onboard = info.onboard ? (*info.onboard ? "true" : "false") : "n/a";
    const std::string wheel = !info.smartShift.supported ? "n/a" : info.smartShift.wheelMode.value_or("?");
    const auto wheelText = [](Wheel wheel, const std::optional<bool>& inverted) {
        const std::string word = wheel == Wheel::scroll ? "scroll" : "thumb wheel";
        return inverted ? direction(wheel, *inverted) : word + " n/a";
    };
    return fmt::format("mouse: {} {} online, battery {}%, {} DPI, {} Hz, onboard {}, wheel {}, {}, {}", info.id,
                       info.name, orUnknown(info.battery), orUnknown(info.dpi), orUnknown(info.reportRateHz), onboard,
                       wheel, wheelText(Wheel::scroll, info.invertScroll),
                       wheelText(Wheel::thumb, info.invertThumbWheel));
}

// The id is built from where the mouse is connected, not from the mouse itself, so another mouse
// at the same place gets the same id.
std::string MouseService::mouseIdOf(const LogitechReceiver& receiver, Byte device) {
    return Hidpp::mouseId(receiver.productId, device, receiver.bluetooth, receiver.instance);
}

// Pings each candidate index, reads the mice that answer and rebuilds slots_ from them. Returns
// the ids to be set up: mice new, back online, moved to another interface or named only now. A
// stop request ends it early with what was gathered so far.
std::vector<std::string> MouseService::poll(Reach reach) {
    std::vector<std::pair<Channel, Byte>> pairs;
    if (reach == Reach::everyIndex) {
        for (const auto& channel : liveChannels()) {
            const auto link = channel->receiver().bluetooth ? Hidpp::Link::bluetooth : Hidpp::Link::receiver;
            for (const auto index : Hidpp::indexesToPoll(link, channel->cable())) {
                pairs.emplace_back(channel, index);
            }
        }
    } else {
        // The pairs are copied before slots_ is emptied below, as this branch takes them from
        // there.
        for (const auto& [id, slot] : slots_) pairs.emplace_back(slot.channel, slot.device);
    }

    // The old slots are kept to tell a mouse that stayed from one that moved or was missing.
    const auto previous = std::exchange(slots_, {});
    std::vector<std::string> cameOnline;
    std::set<std::string> probed;  // ids whose index was pinged in this poll
    std::set<std::string> silent;  // ... and got no answer at all
    bool retry = false;            // a lost ping is tried again soon
    for (const auto& [channel, index] : pairs) {
        if (isStopping()) return cameOnline;
        const auto& receiver = channel->receiver();
        // Tested inside the loop because an earlier ping in this same poll may have just shown the
        // channel to be a cable.
        if (channel->cable() == true && index != Hidpp::cableDevice) continue;
        // cable() has three states; an empty value means not settled yet, and only then is this a
        // probe for a cable.
        const bool probingCable = !receiver.bluetooth && index == Hidpp::cableDevice && !channel->cable();
        const auto id = mouseIdOf(receiver, index);
        probed.insert(id);
        const auto outcome = channel->probe(index);
        if (outcome != HidppChannel::PingOutcome::answered) {
            // Only a receiver that says there is nothing at 0xFF settles that
            // it is no cable; a lost ping, or an error from a mouse that is
            // there but not ready, leaves it to be probed again.
            if (probingCable && outcome == HidppChannel::PingOutcome::absent) channel->setCable(false);
            if (outcome == HidppChannel::PingOutcome::silent) silent.insert(id);
            // The first time only: an interface that never answers there is
            // probed again at the passes, not every second.
            if (probingCable && outcome == HidppChannel::PingOutcome::silent && cableRetried_.insert(channel).second)
                retry = true;
            continue;
        }
        if (probingCable) channel->setCable(true);
        const auto missed = missedPing_.find(id);
        // Worked out before the entry is erased. A mouse that answers on the channel where it
        // missed a ping was never gone, so it is not set up again.
        const bool missedHere = missed != missedPing_.end() && missed->second.channel == channel;
        if (missed != missedPing_.end()) missedPing_.erase(missed);

        // Noted before read(), which adds ids to unnamed_ and removes them.
        const bool wasUnnamed = unnamed_.contains(id);
        std::optional<MouseInfo> prior;
        if (auto it = known_.find(id); it != known_.end()) prior = it->second;
        // The same mouse now answering on a newly opened interface counts as
        // having come online again, so it is set up there.
        if (auto before = previous.find(id); prior && before != previous.end() && before->second.channel != channel) {
            prior->online = false;
        }
        // The same for a mouse kept online through a lost ping elsewhere.
        if (prior && !previous.contains(id) && !missedHere) prior->online = false;
        auto info = read(channel, index, id, prior);
        known_.insert_or_assign(id, info);
        slots_.insert_or_assign(id, Slot{channel, index});
        if (channel->cable() == true) cabled_.insert_or_assign(id, channel);
        // A mouse whose name arrives only now is set up as a newly read one;
        // one whose name was just lost is asked again soon.
        const bool named = wasUnnamed && !unnamed_.contains(id);
        if (!wasUnnamed && unnamed_.contains(id)) retry = true;
        if (!prior || !prior->online || named) {
            cameOnline.push_back(id);
            Diag::log([&] { return onlineLine(info); });
        }
    }

    // Asked anew, since a channel may have broken during the pings.
    const auto live = liveChannels();
    std::erase_if(cableRetried_, [&](const Channel& c) { return std::ranges::find(live, c) == live.end(); });
    for (auto it = cabled_.begin(); it != cabled_.end();) {
        if (std::ranges::find(live, it->second) == live.end()) {
            // Copied because erasing the entry destroys the key, which the log line still needs. A
            // cabled mouse whose channel is gone is forgotten, not kept as offline.
            const std::string id = it->first;
            known_.erase(id);
            it = cabled_.erase(it);
            Diag::log([&] { return fmt::format("mouse: {} cable out", id); });
        } else {
            ++it;
        }
    }

    for (auto& [id, record] : known_) {
        if (!record.online || slots_.contains(id)) continue;
        // One lost ping on a radio link is no proof that the mouse is gone:
        // it stays online until a second ping a refresh delay later (or a
        // poll that did not get to it yet) settles it.
        const auto missed = missedPing_.find(id);
        const bool stillOpen =
            missed != missedPing_.end() && std::ranges::find(live, missed->second.channel) != live.end();
        // The poll did not ping this mouse, as happens when only found mice are visited, so it
        // says nothing new about it.
        if (stillOpen && !probed.contains(id)) continue;
        // Only silence earns a second chance, and only once. The first silent ping stores the old
        // slot and asks for a refresh; if that ping is silent too, the entry exists and the mouse
        // goes offline. Other failed outcomes take it offline at once.
        if (silent.contains(id) && missed == missedPing_.end()) {
            if (auto before = previous.find(id); before != previous.end()) {
                missedPing_.emplace(id, before->second);
                retry = true;
                continue;
            }
        }
        if (missed != missedPing_.end()) missedPing_.erase(missed);
        // Name and battery level stay as last known; the power flags are cleared because they
        // describe a live connection.
        record.online = false;
        record.charging = false;
        record.externalPower = false;
        record.full = false;
        Diag::log([&] { return fmt::format("mouse: {} {} offline", id, record.name); });
    }
    if (retry) requestRefreshAfter(refreshDelay);
    return cameOnline;
}

std::vector<std::string> MouseService::invertDrifted() {
    std::map<std::string, DeviceSettings> want;
    {
        std::lock_guard lock(gate);
        want = wanted;
    }
    std::vector<std::string> drifted;
    for (const auto& [id, slot] : slots_) {
        const auto record = known_.find(id);
        if (record == known_.end()) continue;
        // Settings are found by model name, so two mice of the same model share them.
        const auto settings = want.find(DeviceSettings::modelName(record->second.name));
        if (settings == want.end()) continue;
        const auto differs = [](const std::optional<bool>& read, const std::optional<bool>& wantedValue) {
            // Both sides must be known. A direction never read or never set does not count as a
            // difference.
            return read && wantedValue && *read != *wantedValue;
        };
        if (differs(record->second.invertScroll, settings->second.invertScroll) ||
            differs(record->second.invertThumbWheel, settings->second.invertThumbWheel)) {
            drifted.push_back(id);
        }
    }
    return drifted;
}

void MouseService::applyTo(const std::vector<std::string>& ids) {
    std::map<std::string, DeviceSettings> want;
    {
        // Works on a copy, so gate is free while the mice are being written to.
        std::lock_guard lock(gate);
        want = wanted;
    }
    for (const auto& id : ids) {
        if (isStopping()) return;
        const auto slot = slots_.find(id);
        const auto record = known_.find(id);
        if (slot == slots_.end() || record == known_.end()) continue;
        std::optional<DeviceSettings> settings;
        if (auto it = want.find(DeviceSettings::modelName(record->second.name)); it != want.end()) {
            settings = it->second;
        }
        auto updated = applyTo(slot->second.channel, slot->second.device, record->second, settings);
        known_.insert_or_assign(id, std::move(updated));
    }
}

// Compares the new list, as JSON text, with the last one and tells the listener only when they
// differ.
void MouseService::publish() {
    OptionsPlus running = OptionsPlus::notRunning;
    {
        std::lock_guard lock(gate);
        running = optionsPlus;
    }
    std::map<std::string, std::vector<std::string>> buttons;
    {
        std::lock_guard lock(controlsLock_);
        for (const auto& [id, entry] : controls_) {
            auto& names = buttons[id];
            for (const auto& control : entry.controls) {
                if (!entry.diverted.contains(control.cid)) continue;
                const auto rule = Hidpp::button(control);
                if (!rule) continue;
                const std::string name(rule->button);
                // Several diverted controls may belong to the same button, which is listed once.
                if (std::ranges::find(names, name) == names.end()) names.push_back(name);
            }
        }
    }

    std::vector<MouseInfo> list;
    json::Array array;
    for (const auto& [id, record] : known_) {  // std::map: ascending by id
        MouseInfo copy = record;
        const auto names = buttons.find(id);
        copy.divertedButtons = names == buttons.end() ? std::vector<std::string>{} : names->second;
        copy.optionsPlusRunning = running == OptionsPlus::running;
        array.push_back(copy.toJSON());
        list.push_back(std::move(copy));
    }
    // A refusal that left every key as it was is news too.
    for (const auto& mouse : list) array.push_back(mouse.resolutionJSON());
    const auto encoded = SettingsStore::encoder().encode(json::Value(std::move(array)));
    std::string text = encoded ? *encoded : std::string();
    if (text == publishedJson_) return;
    publishedJson_ = std::move(text);
    {
        std::lock_guard lock(gate);
        // Stored before the callback and with gate released again, so a listener that asks for the
        // list gets the new one without a deadlock.
        published = list;
    }
    if (onDevicesChanged) onDevicesChanged(list);
}

}  // namespace kestrilo
