/*
 * Takes a loop only while the tap is valid; the first invalidation, picked by atomic exchange,
 * drops the loop and reports the id.
 */
#include "platform/sim/SimEventTap.h"

namespace kestrilo::platform {

void SimEventTap::attach(std::shared_ptr<RunLoop> loop) {
    if (state_->valid.load()) state_->setLoop(std::move(loop));
}

void SimEventTap::detach() { state_->setLoop(nullptr); }

void SimEventTap::invalidate() {
    if (!state_->valid.exchange(false)) return;
    state_->setLoop(nullptr);
    if (onInvalidate_) onInvalidate_(state_->id);
}

}  // namespace kestrilo::platform
