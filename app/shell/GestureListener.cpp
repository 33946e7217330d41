#include "app/shell/GestureListener.h"

#include "core/stats/StatsStore.h"

namespace kestrilo {

std::shared_ptr<GestureListener> GestureListener::create(std::shared_ptr<StatsStore> stats,
                                                         std::shared_ptr<platform::Clock> clock,
                                                         std::shared_ptr<platform::RunLoop> mainLoop, Show show) {
    return std::shared_ptr<GestureListener>(
        new GestureListener(std::move(stats), std::move(clock), std::move(mainLoop), std::move(show)));
}

GestureListener::GestureListener(std::shared_ptr<StatsStore> stats, std::shared_ptr<platform::Clock> clock,
                                 std::shared_ptr<platform::RunLoop> mainLoop, Show show)
    : stats_(std::move(stats)), clock_(std::move(clock)), mainLoop_(std::move(mainLoop)), show_(std::move(show)) {}

void GestureListener::heard(const GestureEvent& event) {
    if (stats_) stats_->recordGesture(event, clock_->wallNow());
    if (event.phase == GestureEvent::Phase::move) {
        heardMove(event);
        return;
    }
    // Only the input thread sends, so the count and the block go in one order.
    {
        std::lock_guard guard(lock_);
        ++othersSent_;
    }
    const bool queued = mainLoop_->perform([weak = weak_from_this(), event] {
        if (auto self = weak.lock()) self->runOther(event);
    });
    if (!queued) {
        std::lock_guard guard(lock_);
        --othersSent_;
    }
}

void GestureListener::heardMove(const GestureEvent& event) {
    if (!pageShown()) return;
    bool post = false;
    {
        std::lock_guard guard(lock_);
        move_ = event;  // assigned in place: the short texts of an event need no allocation
        moveTag_ = othersSent_;
        // A block already queued for moves, or the last other event still
        // on its way, shows this one when its turn comes.
        post = !moveQueued_ && othersShown_ == othersSent_;
        moveQueued_ = moveQueued_ || post;
    }
    if (!post) return;
    // Only the listener is captured, so that the block fits in place.
    const bool queued = mainLoop_->perform([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runMove();
    });
    if (!queued) {
        std::lock_guard guard(lock_);
        moveQueued_ = false;
    }
}

bool GestureListener::takeDueMove() {
    if (!move_ || moveTag_ != othersShown_) return false;
    shown_ = *move_;
    move_.reset();
    return true;
}

void GestureListener::runMove() {
    bool due = false;
    {
        std::lock_guard guard(lock_);
        moveQueued_ = false;
        due = takeDueMove();
    }
    if (due) show_(shown_);
}

void GestureListener::runOther(const GestureEvent& event) {
    bool due = false;
    {
        std::lock_guard guard(lock_);
        due = takeDueMove();
    }
    if (due) show_(shown_);
    show_(event);
    {
        std::lock_guard guard(lock_);
        ++othersShown_;
        due = takeDueMove();
    }
    if (due) show_(shown_);
}

}  // namespace kestrilo
