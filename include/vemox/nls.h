// Character-set tables: conversion between 16-bit characters and the byte
// sets users name at mount time, their registry, and UTF-8 conversion.
#pragma once
#include <vemox/types.h>

struct nls_charset {
    const char* charset;
    int (*uni2char)(unsigned char hi, unsigned char lo, unsigned char* out, int boundlen, int* outlen);
    int (*char2uni)(unsigned char* rawstring, int* offset, unsigned char* uni1, unsigned char* uni2);
    void (*inc_use_count)();
    void (*dec_use_count)();
    nls_charset* next;
};

// Two bytes of a 16-bit character, low byte first.
struct nls_unicode {
    unsigned char uni1;
    unsigned char uni2;
};
static_assert(sizeof(nls_unicode) == 2);

extern "C" {
int register_nls(nls_charset* nls);
int unregister_nls(nls_charset* nls);
nls_charset* find_nls(const char* charset);
nls_charset* load_nls(const char* charset);
void unload_nls(nls_charset* nls);
nls_charset* load_nls_default();
int init_nls();

int utf8_mbtowc(u16* p, const u8* s, int n);
int utf8_mbstowcs(u16* pwcs, const u8* s, int n);
int utf8_wctomb(u8* s, u16 wc, int maxlen);
int utf8_wcstombs(u8* s, const u16* pwcs, int maxlen);
}

// Appends the character c at *op, ASCII as itself and any other in UTF-8,
// within *maxlen bytes; both move on by what was written. A character that
// cannot be put still uses one byte of the room.
static inline void utf8_put(u8** op, int* maxlen, u16 c)
{
    if (c <= 0x7f) {
        *(*op)++ = u8(c);
        return;
    }
    int size = utf8_wctomb(*op, c, *maxlen);
    if (size == -1) {
        (*maxlen)--;
    } else {
        *op += size;
        *maxlen -= size;
    }
}
