/*
 * Turns a time point into text: it is split into whole seconds and milliseconds, the seconds are
 * broken into calendar fields for the chosen zone, and the pattern is then walked one run of equal
 * characters at a time.
 */
#include "core/store/TimeText.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace kestrilo::TimeText {

std::optional<std::string> format(std::chrono::system_clock::time_point time, std::string_view pattern, Zone zone) {
    using namespace std::chrono;
    // Floor, not truncation towards zero, so that times before 1970 keep
    // their whole second and a non-negative millisecond part.
    auto milliseconds = floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t millis = milliseconds % 1000;
    // A remainder takes the sign of the dividend: -1 ms gives seconds 0 and millis -1, which
    // become -1 and 999 here.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (zone == Zone::utc) {
        if (!gmtime_r(&whole, &parts)) return std::nullopt;
    } else {
        tzset();  // localtime_r alone may keep a zone read before TZ changed
        if (!localtime_r(&whole, &parts)) return std::nullopt;
    }

    std::string out;
    out.reserve(pattern.size() + 4);
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        auto field = [&](long long value, int width) { fmt::format_to(std::back_inserter(out), "{:0{}}", value, width); };
        // A letter is a field only at its exact run length; "MMM" is copied as it stands, like the
        // "-" in "yyyyMMdd-HHmmss". tm_year counts from 1900 and tm_mon from 0, hence the
        // additions.
        if (c == 'y' && run == 4) field(static_cast<long long>(parts.tm_year) + 1900, 4);
        else if (c == 'M' && run == 2) field(parts.tm_mon + 1, 2);
        else if (c == 'd' && run == 2) field(parts.tm_mday, 2);
        else if (c == 'H' && run == 2) field(parts.tm_hour, 2);
        else if (c == 'm' && run == 2) field(parts.tm_min, 2);
        else if (c == 's' && run == 2) field(parts.tm_sec, 2);
        else if (c == 'S' && run == 3) field(millis, 3);
        else out.append(pattern.substr(i, run));
        i += run;
    }
    return out;
}

}  // namespace kestrilo::TimeText
