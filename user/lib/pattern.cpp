// Matching text against patterns.
#include "pattern.h"

bool name_match(const char* p, const char* s)
{
    // The last "*" and where its match ended: on a mismatch, that star
    // takes one more character (linear back-tracking).
    const char* star = nullptr;
    const char* resume = nullptr;
    for (;;) {
        if (*p == '*') {
            star = ++p;
            resume = s;
            continue;
        }
        if (*s && (*p == '?' || (*p == '\\' && p[1] ? p[1] == *s : *p == *s))) {
            p += (*p == '\\' && p[1]) ? 2 : 1;
            s++;
            continue;
        }
        if (!*p && !*s)
            return true;
        if (!star || !*resume)
            return false;
        p = star;
        s = ++resume;
    }
}

bool name_pattern(const char* p)
{
    for (; *p; p++) {
        if (*p == '\\' && p[1])
            p++;
        else if (*p == '*' || *p == '?')
            return true;
    }
    return false;
}

namespace {

char fold_char(char c, bool fold)
{
    return fold ? char(tolower(c)) : c;
}

// The length of the pattern item at p: a character, "\c", "." or a set.
int item_length(const char* p)
{
    if (*p == '\\' && p[1])
        return 2;
    if (*p != '[')
        return 1;
    const char* q = p + 1;
    if (*q == '^')
        q++;
    if (*q == ']')
        q++;  // a "]" first is a member
    while (*q && *q != ']')
        q++;
    return *q ? int(q + 1 - p) : 1;  // an unclosed "[" is itself
}

bool item_matches(const char* p, int len, char c, bool fold)
{
    c = fold_char(c, fold);
    if (len == 2 && *p == '\\')
        return fold_char(p[1], fold) == c;
    if (len == 1)
        return *p == '.' || fold_char(*p, fold) == c;
    const char* q = p + 1;
    const char* end = p + len - 1;
    bool negate = *q == '^';
    if (negate)
        q++;
    bool in = false;
    for (; q < end; q++) {
        char lo = fold_char(*q, fold), hi = lo;
        if (q + 2 < end && q[1] == '-') {
            hi = fold_char(q[2], fold);
            q += 2;
        }
        if (c >= lo && c <= hi)
            in = true;
    }
    return in != negate;
}

// Matches the pattern at the start of s.
bool match_here(const char* p, const char* s, bool fold)
{
    for (;;) {
        if (!*p)
            return true;
        if (p[0] == '$' && !p[1])
            return !*s;
        int len = item_length(p);
        if (p[len] == '*') {
            // Longest first, then shorter.
            const char* t = s;
            while (*t && item_matches(p, len, *t, fold))
                t++;
            for (;; t--) {
                if (match_here(p + len + 1, t, fold))
                    return true;
                if (t == s)
                    return false;
            }
        }
        if (!*s || !item_matches(p, len, *s, fold))
            return false;
        p += len;
        s++;
    }
}

}  // namespace

bool line_match(const char* pattern, const char* line, bool fold)
{
    if (*pattern == '^')
        return match_here(pattern + 1, line, fold);
    const char* s = line;
    do {
        if (match_here(pattern, s, fold))
            return true;
    } while (*s++);
    return false;
}

bool fixed_match(const char* string, const char* line, bool fold)
{
    size_t n = strlen(string);
    for (const char* s = line;; s++) {
        size_t i = 0;
        while (i < n && s[i] && fold_char(s[i], fold) == fold_char(string[i], fold))
            i++;
        if (i == n)
            return true;
        if (!*s)
            return false;
    }
}
