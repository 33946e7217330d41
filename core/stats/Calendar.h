#pragma once
// A Gregorian calendar in one fixed time zone: which civil day a moment falls
// on there, where that day begins and ends, and moving a moment by whole
// civil days (the same wall-clock time, so a daylight-saving change does not
// shift the date). The zone is fixed when the calendar is made and never
// follows later changes of the system's zone.
//
// Copies share one calendar. Every member is safe on any thread (an internal
// lock serializes the work of the calendar library).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrilo {

class Calendar {
public:
    using Time = std::chrono::system_clock::time_point;

    struct Date {
        int year = 0;
        int month = 0;  // 1-12
        int day = 0;    // 1-31
        friend bool operator==(const Date&, const Date&) = default;
    };
    // The moments [start, end) of one civil day, in milliseconds since 1970.
    struct Day {
        double startMilliseconds = 0;
        double endMilliseconds = 0;
    };

    // The system's time zone as it is now ($TZ, else /etc/localtime).
    [[nodiscard]] static Calendar inCurrentZone();
    // The zone of an IANA name ("Pacific/Auckland", "UTC"); nothing for a name
    // the zone database does not know.
    [[nodiscard]] static std::optional<Calendar> inZone(std::string_view zoneName);

    [[nodiscard]] std::string zoneName() const;

    // Each gives nothing when the moment lies outside what the calendar can
    // represent.
    [[nodiscard]] std::optional<Date> date(Time time) const;
    [[nodiscard]] std::optional<Time> addingDays(int days, Time time) const;
    [[nodiscard]] std::optional<Day> dayContaining(Time time) const;
    // The civil date as "yyyy-MM-dd": ASCII digits, Gregorian, never the
    // user's regional settings.
    [[nodiscard]] std::optional<std::string> dayKey(Time time) const;

    // A moment as the calendar library counts it: milliseconds since 1970.
    [[nodiscard]] static double milliseconds(Time time);

    struct Impl;

private:
    explicit Calendar(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrilo
