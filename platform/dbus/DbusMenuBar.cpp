/*
 * Gives each status item a StatusNotifier on the session bus and also hands the item to the
 * desktop's own bar. The item's shared_ptr owns the notifier through its deleter, while the list
 * kept here holds weak pointers to both, so dropping the item ends both. Changes to an item reach
 * the panel through refresh() on its notifier, and responders are written to a struct that all
 * notifiers share.
 */
#include "platform/dbus/DbusMenuBar.h"

#include <unistd.h>

#include "platform/dbus/StatusNotifier.h"

namespace kestrilo::platform::dbus {

DbusMenuBar::DbusMenuBar(MenuBar& desktopBar, std::shared_ptr<BusThread> session, std::shared_ptr<RunLoop> mainLoop,
                         Report report)
    : bar_(desktopBar), session_(std::move(session)), mainLoop_(std::move(mainLoop)), report_(std::move(report)) {}

DbusMenuBar::~DbusMenuBar() = default;

void DbusMenuBar::setApplicationResponder(Responder responder) {
    // Written into the shared struct rather than into a new one, so notifiers created earlier see
    // the change too.
    responders_->application = responder;
    bar_.setApplicationResponder(std::move(responder));
}

void DbusMenuBar::setKeyWindowResponder(Responder responder) {
    responders_->keyWindow = responder;
    bar_.setKeyWindowResponder(std::move(responder));
}

std::shared_ptr<StatusItem> DbusMenuBar::addStatusItem(double length) {
    auto* raw = new StatusItem;
    raw->length = length;
    // The counter never goes back, so a name is not reused after its item is gone: the second item
    // of process 4242 is "org.kde.StatusNotifierItem-4242-2", even if the first was dropped.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++added_);
    auto notifier = StatusNotifier::create(session_, mainLoop_, report_, responders_, name, raw);
    // The item leaves the panel when its holder lets it go.
    struct Withdraw {
        std::shared_ptr<StatusNotifier> notifier;
        void operator()(StatusItem* item) {
            // The notifier was given the raw item pointer, so it is detached before the item is
            // deleted.
            notifier->detach();
            delete item;
            // The deleter lives in the control block, which weak pointers such as those in held_
            // keep alive; without this reset the notifier would stay until the last of them went.
            notifier.reset();
        }
    };
    std::shared_ptr<StatusItem> item(raw, Withdraw{notifier});
    session_->perform([notifier] { notifier->start(); });
    std::erase_if(held_, [](const Held& h) { return h.item.expired(); });
    held_.push_back({item, notifier});
    bar_.adoptStatusItem(item);
    // The owner fills the item in after this returns; the panel gets it then.
    mainLoop_->perform([weak = std::weak_ptr<StatusNotifier>(notifier)] {
        // A weak pointer, so that this queued call does not prolong the notifier's life if the
        // item is dropped first.
        if (auto notifier = weak.lock()) notifier->refresh();
    });
    return item;
}

void DbusMenuBar::statusItemChanged(StatusItem& item) {
    for (const auto& held : held_) {
        auto shown = held.item.lock();
        // An item that has gone locks to null, which never equals the address of a live item.
        if (shown.get() != &item) continue;
        if (auto notifier = held.notifier.lock()) notifier->refresh();
    }
}

std::string DbusMenuBar::busName(std::size_t index) const {
    std::size_t at = 0;
    for (const auto& held : held_) {
        auto notifier = held.notifier.lock();
        // Only live items count towards the index: with three added and the first dropped, index 0
        // names the second.
        if (!notifier || held.item.expired()) continue;
        if (at++ == index) return notifier->busName();
    }
    return {};
}

}  // namespace kestrilo::platform::dbus
