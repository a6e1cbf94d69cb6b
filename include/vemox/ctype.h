// Character classes of ISO 8859-1, from the table _ctype (lib/ctype.cpp).
// Case folding moves a code with the upper-case bit up by 32 and one with the
// lower-case bit down by 32, so Latin-1 capitals fold as well.
#pragma once
#include <vemox/host_names.h>

#define _U 0x01   // upper-case letter
#define _L 0x02   // lower-case letter
#define _D 0x04   // decimal digit
#define _C 0x08   // control
#define _P 0x10   // punctuation
#define _S 0x20   // white space
#define _X 0x40   // hexadecimal digit
#define _SP 0x80  // hard space

extern "C" const unsigned char _ctype[256];

static inline unsigned char __ismask(int c) { return _ctype[(unsigned char)c]; }

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline int isascii(int c) { return (unsigned)c <= 0x7f; }
static inline int toascii(int c) { return c & 0x7f; }

static inline unsigned char tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }
static inline unsigned char toupper(unsigned char c) { return islower(c) ? c - 32 : c; }
