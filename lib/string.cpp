// The string routines that exist as functions, and the out-of-line copies of
// memcpy, memset and memmove for calls the compiler emits on its own.
#define VEMOX_STRING_OUT_OF_LINE
#include <vemox/string.h>
#include <vemox/ctype.h>
#include <vemox/export.h>

char* ___strtok = nullptr;

extern "C" {

void* memcpy(void* to, const void* from, size_t n)
{
    string_ops::copy_up(to, from, n);
    return to;
}

void* memset(void* s, int c, size_t n)
{
    string_ops::fill(s, c, n);
    return s;
}

void* memmove(void* to, const void* from, size_t n)
{
    string_ops::move(to, from, n);
    return to;
}

// Whole words while they agree; the bytes of the first word that differs
// give the result.
int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (; n >= 4; n -= 4, p += 4, q += 4) {
        unsigned int x, y;
        __builtin_memcpy(&x, p, 4);
        __builtin_memcpy(&y, q, 4);
        if (x != y)
            break;
    }
    for (; n; n--, p++, q++)
        if (*p != *q)
            return int(*p) - int(*q);
    return 0;
}

// Case folding only when the bytes differ; the result is the difference of
// the last pair taken, folded if it was folded.
int strnicmp(const char* s1, const char* s2, size_t len)
{
    unsigned char c1 = 0, c2 = 0;
    while (len) {
        c1 = (unsigned char)*s1++;
        c2 = (unsigned char)*s2++;
        if (!c1 || !c2)
            break;
        if (c1 != c2) {
            c1 = tolower(c1);
            c2 = tolower(c2);
            if (c1 != c2)
                break;
        }
        len--;
    }
    return int(c1) - int(c2);
}

size_t strspn(const char* s, const char* accept)
{
    size_t n = 0;
    for (; s[n]; n++) {
        const char* a = accept;
        while (*a && *a != s[n])
            a++;
        if (!*a)
            break;
    }
    return n;
}

char* strpbrk(const char* s, const char* set)
{
    for (; *s; s++)
        for (const char* p = set; *p; p++)
            if (*p == *s)
                return (char*)s;
    return nullptr;
}

char* strtok(char* s, const char* delim)
{
    char* begin = s ? s : ___strtok;
    if (!begin)
        return nullptr;
    begin += strspn(begin, delim);
    if (!*begin) {
        ___strtok = nullptr;
        return nullptr;
    }
    char* end = strpbrk(begin, delim);
    if (end)
        *end++ = 0;
    ___strtok = end;
    return begin;
}

char* strstr(const char* haystack, const char* needle)
{
    size_t n = strlen(needle);
    if (!n)
        return (char*)haystack;
    for (size_t left = strlen(haystack); left >= n; left--, haystack++)
        if (!memcmp(haystack, needle, n))
            return (char*)haystack;
    return nullptr;
}

// Byte by byte from the lowest address up, whatever the overlap.
void* bcopy(const void* src, void* dst, size_t count)
{
    const volatile char* s = (const volatile char*)src;
    volatile char* d = (volatile char*)dst;
    while (count--)
        *d++ = *s++;
    return dst;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(strnicmp);
EXPORT_SYMBOL(strpbrk);
EXPORT_SYMBOL(strtok);
EXPORT_SYMBOL(strstr);
EXPORT_SYMBOL(___strtok);
}  // namespace
