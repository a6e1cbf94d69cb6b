// The kernel's string routines.
//
// The plain copy, fill, move, length, compare and search primitives are
// expanded in place at each use (string instructions or short loops). The
// compiler may still emit calls to memcpy, memset, memmove and memcmp for
// record copies and clears, so those four also exist out of line in lib/.
// The remaining routines exist only as functions (lib/string.cpp).
// None of them sleeps or takes a lock; all but strtok are re-entrant.
#pragma once
#include <stddef.h>
#include <vemox/host_names.h>

extern "C" {
void* memcpy(void* to, const void* from, size_t n);
void* memset(void* s, int c, size_t n);
void* memmove(void* to, const void* from, size_t n);
int memcmp(const void* a, const void* b, size_t n);

int strnicmp(const char* s1, const char* s2, size_t len);
size_t strspn(const char* s, const char* accept);
char* strpbrk(const char* s, const char* set);
char* strtok(char* s, const char* delim);
char* strstr(const char* haystack, const char* needle);
void* bcopy(const void* src, void* dst, size_t count);

// Where the next strtok call with a null string continues; one for the
// whole kernel, so two tokenisations must never interleave.
extern char* ___strtok;
}

// The bodies of the copy, fill and move: whole words first, then the odd
// bytes, which gives the same result as a byte copy. Shared by the in-place
// forms below and the out-of-line copies in lib/.
namespace string_ops {

static inline __attribute__((always_inline)) void copy_up(void* to, const void* from, size_t n)
{
    size_t words = n >> 2;
    asm volatile("rep movsl\n\t"
                 "movl %3, %%ecx\n\t"
                 "rep movsb"
                 : "+&D"(to), "+&S"(from), "+&c"(words)
                 : "r"(n & 3)
                 : "memory");
}

static inline __attribute__((always_inline)) void fill(void* s, int c, size_t n)
{
    size_t words = n >> 2;
    asm volatile("rep stosl\n\t"
                 "movl %2, %%ecx\n\t"
                 "rep stosb"
                 : "+&D"(s), "+&c"(words)
                 : "r"(n & 3), "a"((unsigned char)c * 0x01010101u)
                 : "memory");
}

static inline __attribute__((always_inline)) void move(void* to, const void* from, size_t n)
{
    if (to <= from || (const char*)to >= (const char*)from + n) {
        copy_up(to, from, n);
    } else if (n) {
        // Overlap with the destination above: downwards, the odd top bytes
        // first, then whole words.
        void* d = (char*)to + n - 1;
        const void* s = (const char*)from + n - 1;
        size_t tail = n & 3;
        asm volatile("std\n\t"
                     "rep movsb\n\t"
                     "subl $3, %%edi\n\t"
                     "subl $3, %%esi\n\t"
                     "movl %3, %%ecx\n\t"
                     "rep movsl\n\t"
                     "cld"
                     : "+&D"(d), "+&S"(s), "+&c"(tail)
                     : "r"(n >> 2)
                     : "memory");
    }
}

}  // namespace string_ops

// The in-place forms. lib/ defines VEMOX_STRING_OUT_OF_LINE before
// including this header in the one file that holds the out-of-line copies.
#ifndef VEMOX_STRING_OUT_OF_LINE
#define __string_inline extern "C" inline __attribute__((gnu_inline, always_inline))

__string_inline void* memcpy(void* to, const void* from, size_t n)
{
    string_ops::copy_up(to, from, n);
    return to;
}

__string_inline void* memset(void* s, int c, size_t n)
{
    string_ops::fill(s, c, n);
    return s;
}

__string_inline void* memmove(void* to, const void* from, size_t n)
{
    string_ops::move(to, from, n);
    return to;
}
#undef __string_inline
#endif

static inline size_t strlen(const char* s)
{
    const char* p = s;
    while (*p)
        p++;
    return size_t(p - s);
}

static inline size_t strnlen(const char* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

static inline char* strcpy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

// Copies at most n bytes and fills the rest of the n with NULs; no NUL is
// added when src is n bytes or longer.
static inline char* strncpy(char* dst, const char* src, size_t n)
{
    size_t i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

static inline char* strcat(char* dst, const char* src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

// Appends at most n bytes of src and always a NUL.
static inline char* strncat(char* dst, const char* src, size_t n)
{
    char* d = dst + strlen(dst);
    while (n-- && *src)
        *d++ = *src++;
    *d = 0;
    return dst;
}

static inline int strcmp(const char* a, const char* b)
{
    for (;; a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

static inline int strncmp(const char* a, const char* b, size_t n)
{
    for (; n; n--, a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
    return 0;
}

static inline char* strchr(const char* s, int c)
{
    for (;; s++) {
        if (*s == (char)c)
            return (char*)s;
        if (!*s)
            return nullptr;
    }
}

static inline char* strrchr(const char* s, int c)
{
    const char* found = nullptr;
    for (;; s++) {
        if (*s == (char)c)
            found = s;
        if (!*s)
            return (char*)found;
    }
}

static inline void* memchr(const void* s, int c, size_t n)
{
    const unsigned char* p = (const unsigned char*)s;
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return (void*)p;
    return nullptr;
}
