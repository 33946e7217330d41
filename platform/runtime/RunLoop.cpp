#include "platform/runtime/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kestrilo::platform {

namespace {

thread_local RunLoop* currentLoop = nullptr;

std::mutex mainMutex;
std::shared_ptr<RunLoop> mainLoop;

class CurrentScope {
public:
    explicit CurrentScope(RunLoop* loop) : previous_(currentLoop) { currentLoop = loop; }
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
    clockAdvance_.cancel();
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, timer] : timers_) timer->valid_.store(false);
    }
    close(wakeFd_);
}

void RunLoop::wake() const {
    std::uint64_t one = 1;
    // The counter only saturates, which still wakes the loop.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

bool RunLoop::perform(Block block) {
    bool sleeping;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finished) return false;  // `block` is destroyed on return
        blocks_.push_back(std::move(block));
        sleeping = sleeping_;
    }
    // A loop that is not about to sleep sees the block on its next turn.
    if (sleeping) wake();
    return true;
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

Subscription RunLoop::watch(int fd, short events, std::move_only_function<void(short)> handler) {
    auto entry = std::make_shared<Watch>(fd, events, std::move(handler));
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

void RunLoop::assertOnLoop() const {
#ifndef NDEBUG
    if (!isCurrent()) {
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
        while (!stopRequested()) turn(true);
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
            {
                std::lock_guard lock(mutex_);
                batch_.swap(blocks_);
            }
            for (auto& block : batch_) {
                if (stopRequested()) break;
                block();
                ++ran;
            }
            batch_.clear();
            ran += poll(0);
            if (ran == before) break;
        }
    }
    leave(Phase::idle);
    return ran;
}

bool RunLoop::turn(bool mayWait) {
    bool worked = fireDueTimers() > 0;
    if (stopRequested()) return worked;
    {
        std::lock_guard lock(mutex_);
        batch_.swap(blocks_);
    }
    for (auto& block : batch_) {
        if (stopRequested()) break;
        block();
        worked = true;
    }
    batch_.clear();
    if (stopRequested()) return worked;
    worked = poll(mayWait ? waitMillis() : 0) > 0 || worked;
    return worked;
}

int RunLoop::waitMillis() {
    std::optional<Instant> next;
    {
        std::lock_guard lock(mutex_);
        if (!blocks_.empty() || stop_) return 0;
        if (!timers_.empty()) next = timers_.begin()->first.first;
        sleeping_ = true;  // from here on a performed block must wake the loop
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

std::size_t RunLoop::poll(int timeoutMillis) {
    {
        std::lock_guard lock(mutex_);
        polled_.assign(watches_.begin(), watches_.end());
    }
    fds_.clear();
    fds_.push_back(pollfd{wakeFd_, POLLIN, 0});
    for (const auto& w : polled_) fds_.push_back(pollfd{w->fd, w->events, 0});
    int ready = ::poll(fds_.data(), fds_.size(), timeoutMillis);
    if (timeoutMillis != 0) {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
    }
    std::size_t handled = 0;
    if (ready > 0) {  // else a time-out, or EINTR: the next turn looks again
        if (fds_[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < polled_.size(); ++i) {
            short revents = fds_[i + 1].revents;
            if (revents == 0 || !polled_[i]->active.load()) continue;
            if (stopRequested()) break;
            polled_[i]->handler(revents);
            ++handled;
        }
    }
    // A watch cancelled meanwhile lets go of its handler now, as before.
    polled_.clear();
    return handled;
}

void RunLoop::finish() {
    std::deque<Block> blocks;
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
