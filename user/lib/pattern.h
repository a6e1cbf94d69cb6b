// Matching text against patterns, for the shell's file names and for grep.
#pragma once
#include "vemox.h"

// A file-name pattern: "*" matches any string, "?" any one character and
// "\c" the character c itself. The whole name must match.
bool name_match(const char* pattern, const char* name);
// Whether a pattern holds an unescaped "*" or "?".
bool name_pattern(const char* pattern);

// A line pattern: "^" at the start and "$" at the end anchor it, "." is any
// character, "[set]" and "[^set]" (with ranges a-z) one of a set or not,
// "x*" any number of x, and "\c" the character c itself; the line matches
// when the pattern matches anywhere in it. With `fold` case is ignored.
bool line_match(const char* pattern, const char* line, bool fold);
// A fixed string anywhere in the line.
bool fixed_match(const char* string, const char* line, bool fold);
