// Shows the date and time ("Wed Dec 16 03:49:04 UTC 2026"; the system
// keeps UTC), or with -s "YYYY-MM-DD HH:MM[:SS]" sets the clock (as root)
// and shows the new time.
#include "dates.h"
#include "options.h"

int main(int argc, char** argv, char**)
{
    option_scan o;
    options_start(&o, argc, argv, "s:", "date [-s 'YYYY-MM-DD HH:MM[:SS]']");
    const char* set = nullptr;
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        set = o.value;
    }
    if (o.count)
        return usage_error(o.usage);
    if (set) {
        timeval tv = {};
        if (!parse_date(set, &tv.tv_sec)) {
            dprintf(2, "date: %s: not a date of the form YYYY-MM-DD HH:MM[:SS] (1970-2037)\n", set);
            return 2;
        }
        if (settimeofday(&tv, nullptr) < 0)
            return report_error("settimeofday");
    }
    timeval now;
    if (gettimeofday(&now, nullptr) < 0)
        return report_error("gettimeofday");
    date_parts d;
    date_of(now.tv_sec, &d);
    printf("%s %s %2d %02d:%02d:%02d UTC %d\n", weekday_names[d.weekday], month_names[d.month - 1],
           d.day, d.hour, d.minute, d.second, d.year);
    return 0;
}
