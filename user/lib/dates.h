// Dates of the clock's seconds since 1970-01-01 00:00:00 UTC (the system
// keeps no time zone: every date is UTC).
#pragma once
#include "vemox.h"

struct date_parts {
    int year, month, day;  // month 1-12, day 1-31
    int hour, minute, second;
    int weekday;           // 0 Sunday .. 6 Saturday
};

void date_of(long seconds, date_parts* d);
// The seconds of a date from 1970 to 2037; false when a part is out of range.
bool seconds_of(const date_parts* d, long* seconds);
// "YYYY-MM-DD HH:MM:SS" (20 bytes with the NUL).
void date_text(long seconds, char out[20]);
// Reads "YYYY-MM-DD HH:MM[:SS]" (or with a 'T' between date and time).
bool parse_date(const char* text, long* seconds);
extern const char* const weekday_names[7];
extern const char* const month_names[12];
