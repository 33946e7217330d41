#include "core/stats/Calendar.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <mutex>

namespace kestrilo {

struct Calendar::Impl {
    std::mutex lock;
    std::unique_ptr<icu::GregorianCalendar> calendar;

    static std::shared_ptr<Impl> make(std::unique_ptr<icu::TimeZone> zone) {
        if (!zone) return nullptr;
        auto impl = std::make_shared<Impl>();
        UErrorCode status = U_ZERO_ERROR;
        // The root locale: only its week data would differ by locale, and
        // nothing here reads weeks; a named one costs a chain of locale
        // look-ups at every start.
        impl->calendar = std::make_unique<icu::GregorianCalendar>(*zone, icu::Locale::getRoot(), status);
        if (U_FAILURE(status)) return nullptr;
        return impl;
    }

    // Under `lock`: the calendar set to `time`, or false outside its range.
    bool setTime(double milliseconds) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(milliseconds, status);
        return U_SUCCESS(status);
    }
    std::optional<double> time() {
        UErrorCode status = U_ZERO_ERROR;
        double t = calendar->getTime(status);
        if (U_FAILURE(status)) return std::nullopt;
        return t;
    }
    // Under `lock`, with the calendar set: the first moment of its civil day.
    std::optional<double> startOfDay() {
        calendar->set(UCAL_HOUR_OF_DAY, 0);
        calendar->set(UCAL_MINUTE, 0);
        calendar->set(UCAL_SECOND, 0);
        calendar->set(UCAL_MILLISECOND, 0);
        return time();
    }
};

namespace {

Calendar::Time fromMilliseconds(double ms) {
    return Calendar::Time(std::chrono::duration_cast<Calendar::Time::duration>(std::chrono::duration<double, std::milli>(ms)));
}

}  // namespace

Calendar Calendar::inCurrentZone() {
    auto impl = Impl::make(std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone()));
    if (!impl) impl = Impl::make(std::unique_ptr<icu::TimeZone>(icu::TimeZone::getGMT()->clone()));
    return Calendar(std::move(impl));
}

std::optional<Calendar> Calendar::inZone(std::string_view zoneName) {
    icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(zoneName.data(), static_cast<int32_t>(zoneName.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    // An unknown name gives the "unknown" zone rather than a failure.
    if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
    auto impl = Impl::make(std::move(zone));
    if (!impl) return std::nullopt;
    return Calendar(std::move(impl));
}

std::string Calendar::zoneName() const {
    std::lock_guard guard(impl_->lock);
    icu::UnicodeString id;
    impl_->calendar->getTimeZone().getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

double Calendar::milliseconds(Time time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

std::optional<Calendar::Date> Calendar::date(Time time) const {
    std::lock_guard guard(impl_->lock);
    if (!impl_->setTime(milliseconds(time))) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Date d{impl_->calendar->get(UCAL_YEAR, status), impl_->calendar->get(UCAL_MONTH, status) + 1,
           impl_->calendar->get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return d;
}

std::optional<Calendar::Time> Calendar::addingDays(int days, Time time) const {
    std::lock_guard guard(impl_->lock);
    if (!impl_->setTime(milliseconds(time))) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    impl_->calendar->add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) return std::nullopt;
    auto moved = impl_->time();
    if (!moved) return std::nullopt;
    return fromMilliseconds(*moved);
}

std::optional<Calendar::Day> Calendar::dayContaining(Time time) const {
    std::lock_guard guard(impl_->lock);
    double at = milliseconds(time);
    if (!impl_->setTime(at)) return std::nullopt;
    auto start = impl_->startOfDay();
    if (!start) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    impl_->calendar->add(UCAL_DATE, 1, status);
    if (U_FAILURE(status)) return std::nullopt;
    auto end = impl_->startOfDay();
    if (!end) return std::nullopt;
    // A zone whose midnight did not exist on that day begins it later; the
    // range must still hold the moment it was asked for.
    if (!(*start <= at && at < *end)) return std::nullopt;
    return Day{*start, *end};
}

std::optional<std::string> Calendar::dayKey(Time time) const {
    // Written from the calendar's own fields rather than by a date formatter,
    // whose locale data costs more to load than the whole calendar: the year
    // of the era with at least four digits, as "yyyy" writes it.
    auto day = date(time);
    if (!day) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}", day->year, day->month, day->day);
}

}  // namespace kestrilo
