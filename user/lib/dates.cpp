// Dates of the clock's seconds.
#include "dates.h"

const char* const weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

bool leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_days(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Reads exactly `digits` decimal digits.
bool number(const char** p, int digits, int* out)
{
    int v = 0;
    for (int i = 0; i < digits; i++) {
        if (!isdigit((*p)[i]))
            return false;
        v = v * 10 + ((*p)[i] - '0');
    }
    *p += digits;
    *out = v;
    return true;
}

}  // namespace

void date_of(long seconds, date_parts* d)
{
    // The clock's seconds are unsigned on this system's 32-bit records.
    unsigned long s = static_cast<unsigned long>(seconds);
    unsigned long days = s / 86400;
    unsigned long rest = s % 86400;
    d->hour = int(rest / 3600);
    d->minute = int(rest / 60 % 60);
    d->second = int(rest % 60);
    d->weekday = int((days + 4) % 7);  // 1970-01-01 was a Thursday
    int year = 1970;
    while (days >= (leap(year) ? 366UL : 365UL)) {
        days -= leap(year) ? 366 : 365;
        year++;
    }
    int month = 1;
    while (days >= static_cast<unsigned long>(month_days(year, month))) {
        days -= month_days(year, month);
        month++;
    }
    d->year = year;
    d->month = month;
    d->day = int(days) + 1;
}

bool seconds_of(const date_parts* d, long* seconds)
{
    if (d->year < 1970 || d->year > 2037 || d->month < 1 || d->month > 12 || d->day < 1 ||
        d->day > month_days(d->year, d->month) || d->hour < 0 || d->hour > 23 || d->minute < 0 ||
        d->minute > 59 || d->second < 0 || d->second > 59)
        return false;
    long days = 0;
    for (int y = 1970; y < d->year; y++)
        days += leap(y) ? 366 : 365;
    for (int m = 1; m < d->month; m++)
        days += month_days(d->year, m);
    days += d->day - 1;
    *seconds = days * 86400 + d->hour * 3600 + d->minute * 60 + d->second;
    return true;
}

void date_text(long seconds, char out[20])
{
    date_parts d;
    date_of(seconds, &d);
    snprintf(out, 20, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
             d.second);
}

bool parse_date(const char* p, long* seconds)
{
    date_parts d = {};
    if (!number(&p, 4, &d.year) || *p++ != '-' || !number(&p, 2, &d.month) || *p++ != '-' ||
        !number(&p, 2, &d.day) || (*p != ' ' && *p != 'T'))
        return false;
    p++;
    if (!number(&p, 2, &d.hour) || *p++ != ':' || !number(&p, 2, &d.minute))
        return false;
    if (*p == ':' && (p++, !number(&p, 2, &d.second)))
        return false;
    return !*p && seconds_of(&d, seconds);
}
