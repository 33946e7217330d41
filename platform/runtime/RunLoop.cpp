#include "platform/runtime/RunLoop.h"

#include "platform/runtime/LoopChecks.h"
#include "platform/runtime/WakeFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#if !defined(NDEBUG) || defined(KESTRILO_LOOP_CHECKS)
#define KESTRILO_CHECKS_LOOPS 1
#endif

namespace kestrilo::platform {

namespace {

thread_local RunLoop* currentLoop = nullptr;

#ifdef KESTRILO_CHECKS_LOOPS
// The thread each loop lives on, for assertOnLoop: the first that ran it
// (run or runUntilIdle). Only builds that check keep it. Never destroyed, as
// a loop held by a static (the main loop) ends after every static of ours.
std::mutex ownersMutex;
std::unordered_map<const RunLoop*, std::thread::id>& owners() {
    static auto* map = new std::unordered_map<const RunLoop*, std::thread::id>;
    return *map;
}
void claim(const RunLoop* loop) {
    std::lock_guard lock(ownersMutex);
    owners().try_emplace(loop, std::this_thread::get_id());
}
void release(const RunLoop* loop) {
    std::lock_guard lock(ownersMutex);
    owners().erase(loop);
}
// A loop that never ran lives on no thread yet.
bool offOwner(const RunLoop* loop) {
    std::lock_guard lock(ownersMutex);
    const auto found = owners().find(loop);
    return found != owners().end() && found->second != std::this_thread::get_id();
}
#endif

std::mutex mainMutex;
std::shared_ptr<RunLoop> mainLoop;

class CurrentScope {
public:
    explicit CurrentScope(RunLoop* loop) : previous_(currentLoop) {
        currentLoop = loop;
#ifdef KESTRILO_CHECKS_LOOPS
        claim(loop);
#endif
    }
    ~CurrentScope() { currentLoop = previous_; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    RunLoop* previous_;
};

}  // namespace

void Timer::invalidate() {
    if (!valid_.exchange(false)) return;
    if (auto loop = loop_.lock()) loop->removeTimer(*this);
}

std::shared_ptr<RunLoop> RunLoop::create(std::string name, std::shared_ptr<Clock> clock) {
    if (!clock) clock = systemClock();
    std::shared_ptr<RunLoop> loop(new RunLoop(std::move(name), std::move(clock)));
    // A jump of a manual clock reaches the loop as a block, so that it is
    // ordered before anything performed after the jump.
    loop->clockAdvance_ = loop->clock_->onAdvance([weak = std::weak_ptr<RunLoop>(loop)] {
        auto strong = weak.lock();
        if (!strong) return;
        strong->perform([weak] {
            if (auto loop = weak.lock()) loop->fireDueTimers();
        });
    });
    return loop;
}

RunLoop::RunLoop(std::string name, std::shared_ptr<Clock> clock)
    : name_(std::move(name)), clock_(std::move(clock)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        std::perror("RunLoop: eventfd");
        std::abort();
    }
}

RunLoop::~RunLoop() {
#ifdef KESTRILO_CHECKS_LOOPS
    release(this);
#endif
    clockAdvance_.cancel();
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, timer] : timers_) timer->valid_.store(false);
    }
    close(wakeFd_);
}

bool RunLoop::wake() const { return writeWake(wakeFd_); }

bool RunLoop::perform(Block block) { return performNumbered(std::move(block)).has_value(); }

bool RunLoop::perform(Block block, Modes modes) { return queue(std::move(block), modes).has_value(); }

std::optional<std::uint64_t> RunLoop::performNumbered(Block block) { return queue(std::move(block), defaultMode); }

std::optional<std::uint64_t> RunLoop::queue(Block block, Modes modes) {
    bool sleeping = false;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finished) return std::nullopt;  // `block` is destroyed on return
        blocks_.push_back(Queued{std::move(block), modes});
        number = performed_.load(std::memory_order_relaxed);
        performed_.store(number + 1, std::memory_order_release);
        // Only the first block since the loop went to sleep that it may run
        // needs to wake it: the ones behind find the eventfd already written.
        if (sleeping_ && !wakeSent_ && (modes & sleepingIn_) != 0) sleeping = wakeSent_ = true;
    }
    // A loop that is not about to sleep sees the block on its next turn. A
    // wake that could not be written is left to the next block to try.
    if (sleeping && !wake()) {
        std::lock_guard lock(mutex_);
        wakeSent_ = false;
    }
    return number;
}

std::shared_ptr<Timer> RunLoop::addTimer(Instant fireAt, std::move_only_function<void()> fire) {
    std::shared_ptr<Timer> timer(new Timer(weak_from_this(), fireAt, std::nullopt, std::move(fire)));
    schedule(timer, fireAt);
    return timer;
}

std::shared_ptr<Timer> RunLoop::addRepeatingTimer(Instant firstFire, Duration interval,
                                                  std::move_only_function<void()> fire) {
    std::optional<Duration> every;
    if (interval > Duration::zero()) every = interval;
    std::shared_ptr<Timer> timer(new Timer(weak_from_this(), firstFire, every, std::move(fire)));
    schedule(timer, firstFire);
    return timer;
}

void RunLoop::schedule(const std::shared_ptr<Timer>& timer, Instant at) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finished) {
            timer->valid_.store(false);
            return;
        }
        timer->sequence_ = nextSequence_++;
        timer->fireNanos_.store(at.time_since_epoch().count());
        timers_.emplace(TimerKey{at, timer->sequence_}, timer);
    }
    wake();
}

void RunLoop::removeTimer(Timer& timer) {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(TimerKey{timer.fireTime(), timer.sequence_});
    if (it != timers_.end() && it->second.get() == &timer) timers_.erase(it);
}

Subscription RunLoop::watch(int fd, short events, std::move_only_function<void(short)> handler, Modes modes) {
    auto entry = std::make_shared<Watch>(fd, events, std::move(handler), modes);
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finished) return {};
        watches_.push_back(entry);
    }
    wake();
    return Subscription([weakLoop = weak_from_this(), weakEntry = std::weak_ptr<Watch>(entry)] {
        auto entry = weakEntry.lock();
        if (!entry) return;
        entry->active.store(false);
        auto loop = weakLoop.lock();
        if (!loop) return;
        {
            std::lock_guard lock(loop->mutex_);
            std::erase(loop->watches_, entry);
        }
        loop->wake();
    });
}

bool RunLoop::stopRequested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
}

bool RunLoop::isFinished() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::finished;
}

RunLoop* RunLoop::current() { return currentLoop; }

bool loopChecksOn() {
#ifdef KESTRILO_CHECKS_LOOPS
    return true;
#else
    return false;
#endif
}

void RunLoop::assertOnLoop() const {
#ifdef KESTRILO_CHECKS_LOOPS
    if (!isCurrent() && offOwner(this)) {
        std::fprintf(stderr, "RunLoop '%s': called off its loop thread\n", name_.c_str());
        std::abort();
    }
#endif
}

bool RunLoop::enter() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::idle) return false;
    phase_ = Phase::running;
    return true;
}

void RunLoop::leave(Phase next) {
    std::lock_guard lock(mutex_);
    phase_ = next;
}

void RunLoop::run() {
    auto self = shared_from_this();  // a block may hold the last other reference
    if (!enter()) return;
    {
        CurrentScope scope(this);
        while (!stopRequested()) turn(true, defaultMode);
    }
    finish();
}

std::size_t RunLoop::runUntilIdle() {
    auto self = shared_from_this();
    if (!enter()) return 0;
    std::size_t ran = 0;
    {
        CurrentScope scope(this);
        while (!stopRequested()) {
            std::size_t before = ran;
            ran += fireDueTimers();
            ran += runBlocks(defaultMode);
            ran += poll(0, defaultMode);
            if (ran == before) break;
        }
    }
    leave(Phase::idle);
    return ran;
}

bool RunLoop::runModal(const std::function<bool()>& done) {
    if (!isCurrent()) return false;
    ++modalDepth_;
    bool answered = false;
    // The answer is looked at after every block and every ready descriptor,
    // before the wait goes to sleep again.
    while (!(answered = done()) && !stopRequested()) {
        if (runBlocks(modalMode) > 0) continue;
        if (stopRequested()) break;
        poll(waitMillis(modalMode), modalMode);
    }
    // What the input that ended the wait queued (its answer, say) goes out
    // before the waiting caller carries on.
    if (answered) runBlocks(modalMode);
    --modalDepth_;
    return answered;
}

bool RunLoop::turn(bool mayWait, Modes mode) {
    bool worked = (mode & defaultMode) != 0 && fireDueTimers() > 0;
    if (stopRequested()) return worked;
    if (runBlocks(mode) > 0) worked = true;
    if (stopRequested()) return worked;
    worked = poll(mayWait ? waitMillis(mode) : 0, mode) > 0 || worked;
    return worked;
}

std::size_t RunLoop::runBlocks(Modes mode) {
    std::vector<Queued> nested;
    auto& batch = modalDepth_ == 0 ? batch_ : nested;
    {
        std::lock_guard lock(mutex_);
        const bool all =
            std::ranges::all_of(blocks_, [mode](const Queued& queued) { return (queued.modes & mode) != 0; });
        if (all) {
            batch.swap(blocks_);
        } else {
            // The blocks of other modes stay queued, in their order.
            std::vector<Queued> held;
            for (auto& queued : blocks_)
                ((queued.modes & mode) != 0 ? batch : held).push_back(std::move(queued));
            blocks_.swap(held);
        }
    }
    std::size_t ran = 0;
    for (auto& queued : batch) {
        if (stopRequested()) break;
        queued.block();
        ++ran;
    }
    // Destroys the blocks (also those a stop skipped) and keeps the room for
    // the next turn.
    batch.clear();
    return ran;
}

int RunLoop::waitMillis(Modes mode) {
    std::optional<Instant> next;
    {
        std::lock_guard lock(mutex_);
        if (stop_) return 0;
        if (std::ranges::any_of(blocks_, [mode](const Queued& queued) { return (queued.modes & mode) != 0; }))
            return 0;
        // Timers fire in the default mode only.
        if ((mode & defaultMode) != 0 && !timers_.empty()) next = timers_.begin()->first.first;
        // From here on a performed block of this mode must wake the loop.
        sleeping_ = true;
        wakeSent_ = false;
        sleepingIn_ = mode;
    }
    if (!next) return -1;
    auto left = clock_->realTimeUntil(*next);
    if (!left) return -1;
    // Round up: waking a little late fires the timer, a little early spins.
    auto millis = (left->count() + 999'999) / 1'000'000;
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

std::size_t RunLoop::fireDueTimers() {
    const Instant now = clock_->now();
    std::size_t fired = 0;
    for (;;) {
        std::shared_ptr<Timer> timer;
        {
            std::lock_guard lock(mutex_);
            if (stop_ || timers_.empty() || timers_.begin()->first.first > now) break;
            auto it = timers_.begin();
            timer = it->second;
            timers_.erase(it);
            if (timer->interval_) {
                // Skip missed fires: the next one is the first after now.
                const Duration every = *timer->interval_;
                const Instant last = timer->fireTime();
                const Instant next = last + every * ((now - last) / every + 1);
                timer->sequence_ = nextSequence_++;
                timer->fireNanos_.store(next.time_since_epoch().count());
                timers_.emplace(TimerKey{next, timer->sequence_}, timer);
            }
        }
        if (!timer->valid_.load()) continue;
        if (!timer->interval_) timer->valid_.store(false);
        timer->fire_();
        ++fired;
    }
    return fired;
}

std::size_t RunLoop::poll(int timeoutMillis, Modes mode) {
    std::vector<std::shared_ptr<Watch>> nestedPolled;
    std::vector<pollfd> nestedFds;
    auto& polled = modalDepth_ == 0 ? polled_ : nestedPolled;
    auto& fds = modalDepth_ == 0 ? pollFds_ : nestedFds;
    {
        std::lock_guard lock(mutex_);
        polled.clear();  // keeps the room of the last poll
        for (const auto& w : watches_)
            if ((w->modes & mode) != 0) polled.push_back(w);
    }
    fds.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (const auto& w : polled) fds.push_back(pollfd{w->fd, w->events, 0});
    int ready = ::poll(fds.data(), fds.size(), timeoutMillis);
    if (timeoutMillis != 0) {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
    }
    std::size_t handled = 0;
    if (ready > 0) {  // otherwise a time-out, or EINTR: the next turn looks again
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            short revents = fds[i + 1].revents;
            if (revents == 0 || !polled[i]->active.load()) continue;
            if (stopRequested()) break;
            polled[i]->handler(revents);
            ++handled;
        }
    }
    // A cancelled watch's handler goes now, not at some later poll.
    polled.clear();
    return handled;
}

void RunLoop::finish() {
    std::vector<Queued> blocks;
    std::map<TimerKey, std::shared_ptr<Timer>> timers;
    std::vector<std::shared_ptr<Watch>> watches;
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::finished;
        blocks.swap(blocks_);
        timers.swap(timers_);
        watches.swap(watches_);
    }
    for (auto& [key, timer] : timers) timer->valid_.store(false);
    for (auto& w : watches) w->active.store(false);
    // Destroyed here, outside the lock: a block's captures may perform again
    // (and be refused) while they go.
}

std::shared_ptr<RunLoop> RunLoop::main() {
    std::lock_guard lock(mainMutex);
    if (!mainLoop) mainLoop = create("main");
    return mainLoop;
}

std::shared_ptr<RunLoop> RunLoop::setMain(std::shared_ptr<RunLoop> loop) {
    std::lock_guard lock(mainMutex);
    return std::exchange(mainLoop, std::move(loop));
}

}  // namespace kestrilo::platform
