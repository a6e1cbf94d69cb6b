// The gzip member reader and the deflate decoder (stored, fixed-Huffman and
// dynamic-Huffman blocks) behind the RAM-disk loader.
//
// The input is untrusted. Every byte comes through get_byte, which answers
// -1 at the end of the input and once an error was reported, and every
// decoding step that runs out of input gives up with 1, so a truncated or
// corrupt stream always ends. Table lookups are masked to the size of the
// table they index, unfilled slots of an incomplete code decode as invalid,
// and a back-reference further back than the output produced so far is
// refused, so nothing outside the input, the tables or the written part of
// the window is ever read.
#include "inflate.h"
#include <vemox/kernel.h>

u8* inbuf;
unsigned insize;
unsigned inptr;
u8* window;
unsigned outcnt;
long bytes_out;
int exit_code;
u32 crc;
u32 crc_32_tab[256];
u32 bb;
unsigned bk;

namespace {

constexpr unsigned lbits = 9;  // lookup bits of a literal/length table
constexpr unsigned dbits = 6;  // lookup bits of a distance table

// A table entry. Tables are blocks of n + 1 entries from malloc: entry 0
// links to the next block of the same code (so that one walk frees them
// all), entries 1..n are the lookup table.
struct huft {
    u8 e;  // operation, see below
    u8 b;  // bits of input this entry consumes
    union {
        u16 n;    // literal, or base length or distance
        huft* t;  // sub-table (OP_SUB) or next block (link entry)
    } v;
};

enum : u8 {
    // 0..13: a length or distance: base v.n plus e extra bits
    OP_END = 15,      // end of block
    OP_LITERAL = 16,  // literal byte, or a code length in the code-length code
    OP_INVALID = 99,  // no code maps here
    OP_SUB = 32,      // OP_SUB + k: continue in sub-table v.t with k more bits
};

// Length symbols 257..285 and distance symbols 0..29: base and extra bits.
const u16 cplens[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const u8 cplext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const u16 cpdist[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                        33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const u8 cpdext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Order in which a dynamic block sends the code-length code's lengths.
const u8 border[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Set once the window has been flushed while decoding: from then on every
// distance up to WSIZE refers to bytes that were written.
bool window_wrapped;

void error(const char* m)
{
    printk(KERN_ERR "%s", m);
    exit_code = 1;
}

// Hooks around each block for an allocator that frees by mark; ours frees
// each table itself.
void gzip_mark() {}
void gzip_release() {}

int get_byte()
{
    if (exit_code)
        return -1;
    if (inptr < insize)
        return inbuf[inptr++];
    int c = fill_inbuf();
    if (insize > INBUFSIZ)  // never trust the count past the buffer's end
        insize = INBUFSIZ;
    return c;
}

// Makes at least n (<= 16) bits available in bb; false at the end of input.
bool needbits(unsigned n)
{
    while (bk < n) {
        int c = get_byte();
        if (c < 0)
            return false;
        bb |= u32(c) << bk;
        bk += 8;
    }
    return true;
}

void dumpbits(unsigned n)
{
    bb >>= n;
    bk -= n;
}

unsigned mask(unsigned n) { return (1u << n) - 1; }

void flush_output()
{
    flush_window();
    outcnt = 0;
    window_wrapped = true;
}

void put_byte(u8 c)
{
    window[outcnt++] = c;
    if (outcnt == WSIZE)
        flush_output();
}

void huft_free(huft* t)
{
    while (t) {
        huft* block = t - 1;
        t = block->v.t;
        free(block);
    }
}

huft* huft_alloc(unsigned entries, huft*** tail)
{
    huft* block = static_cast<huft*>(malloc((entries + 1) * sizeof(huft)));
    if (!block)
        return nullptr;
    block->v.t = nullptr;
    **tail = block + 1;
    *tail = &block->v.t;
    for (unsigned i = 1; i <= entries; i++) {
        block[i].e = OP_INVALID;
        block[i].b = 1;
        block[i].v.t = nullptr;
    }
    return block + 1;
}

unsigned reverse(unsigned code, unsigned len)
{
    unsigned r = 0;
    while (len--) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Calls f(sym, len, rev) for each symbol that has a code, in symbol order,
// with its canonical code (first: the first code of each length)
// bit-reversed, as the input delivers it.
template <class F>
inline void for_each_code(const u8* lens, unsigned n, const unsigned* first, F f)
{
    unsigned next[16];
    for (unsigned len = 1; len <= 15; len++)
        next[len] = first[len];
    for (unsigned sym = 0; sym < n; sym++) {
        unsigned len = lens[sym];
        if (len)
            f(sym, len, reverse(next[len]++, len));
    }
}

// Builds the decoding table of the canonical code given by the n lengths
// (0 = symbol unused). Symbols below s decode as themselves (256 as the end
// of block when s is 257); symbol s + k is a length or distance with
// base[k] and ext[k], and k >= nbase decodes as invalid. *m gives the
// wanted lookup bits and returns those used. Returns 0 (complete or no code
// at all, *t null then), 1 (incomplete: usable, missing codes are invalid),
// 2 (bad lengths or over-subscribed) or 3 (out of memory, *t null).
int huft_build(const u8* lens, unsigned n, unsigned s, const u16* base, const u8* ext,
               unsigned nbase, huft** t, unsigned* m)
{
    unsigned count[16] = {};
    *t = nullptr;
    for (unsigned i = 0; i < n; i++) {
        if (lens[i] > 15)
            return 2;
        count[lens[i]]++;
    }
    if (count[0] == n) {
        *m = 0;
        return 0;
    }
    int left = 1;
    unsigned maxlen = 0;
    for (unsigned len = 1; len <= 15; len++) {
        left = (left << 1) - int(count[len]);
        if (left < 0)
            return 2;
        if (count[len])
            maxlen = len;
    }
    unsigned r = min(*m, maxlen);

    unsigned first[16];
    unsigned code = 0;
    count[0] = 0;
    for (unsigned len = 1; len <= 15; len++) {
        code = (code + count[len - 1]) << 1;
        first[len] = code;
    }

    // Bits each sub-table needs: the longest code through its root slot.
    u8 subbits[1u << lbits] = {};
    for_each_code(lens, n, first, [&](unsigned, unsigned len, unsigned rev) {
        if (len > r && len - r > subbits[rev & mask(r)])
            subbits[rev & mask(r)] = u8(len - r);
    });

    huft* chain = nullptr;
    huft** tail = &chain;
    huft* root = huft_alloc(1u << r, &tail);
    if (!root)
        return 3;
    for (unsigned i = 0; i < (1u << r); i++) {
        if (!subbits[i])
            continue;
        huft* sub = huft_alloc(1u << subbits[i], &tail);
        if (!sub) {
            huft_free(chain);
            return 3;
        }
        root[i].e = u8(OP_SUB + subbits[i]);
        root[i].b = u8(r);
        root[i].v.t = sub;
    }

    for_each_code(lens, n, first, [&](unsigned sym, unsigned len, unsigned rev) {
        huft h;
        if (sym < s) {
            h.e = (sym == 256 && s == 257) ? OP_END : OP_LITERAL;
            h.v.n = u16(sym);
        } else if (sym - s < nbase) {
            h.e = ext[sym - s];
            h.v.n = base[sym - s];
        } else {
            h.e = OP_INVALID;
            h.v.n = 0;
        }
        if (len <= r) {
            h.b = u8(len);
            for (unsigned i = rev; i < (1u << r); i += 1u << len)
                root[i] = h;
        } else {
            huft* sub = root[rev & mask(r)].v.t;
            unsigned sb = root[rev & mask(r)].e - OP_SUB;
            h.b = u8(len - r);
            for (unsigned i = rev >> r; i < (1u << sb); i += 1u << (len - r))
                sub[i] = h;
        }
    });
    *t = chain;
    *m = r;
    return left > 0 ? 1 : 0;
}

// Decodes one code: its entry, or null at the end of input or on a bit
// pattern no code has.
const huft* decode(const huft* t, unsigned m)
{
    if (!t || !needbits(m))
        return nullptr;
    const huft* h = t + (bb & mask(m));
    if (h->e >= OP_SUB && h->e != OP_INVALID) {
        unsigned sb = h->e - OP_SUB;
        dumpbits(m);
        if (!needbits(sb))
            return nullptr;
        h = h->v.t + (bb & mask(sb));
    }
    if (h->e == OP_INVALID)
        return nullptr;
    dumpbits(h->b);
    return h;
}

// Decodes the codes of a Huffman block until its end.
int inflate_codes(const huft* tl, const huft* td, unsigned bl, unsigned bd)
{
    for (;;) {
        const huft* h = decode(tl, bl);
        if (!h)
            return 1;
        if (h->e == OP_LITERAL) {
            put_byte(u8(h->v.n));
            continue;
        }
        if (h->e == OP_END)
            return 0;
        unsigned e = h->e;
        if (!needbits(e))
            return 1;
        unsigned len = h->v.n + (bb & mask(e));
        dumpbits(e);

        h = decode(td, bd);
        if (!h || h->e > 13)
            return 1;
        e = h->e;
        if (!needbits(e))
            return 1;
        unsigned dist = h->v.n + (bb & mask(e));
        dumpbits(e);
        if (!window_wrapped && dist > outcnt)
            return 1;  // reaches back before the first byte

        unsigned from = (outcnt - dist) & (WSIZE - 1);
        while (len--) {
            u8 c = window[from];
            from = (from + 1) & (WSIZE - 1);
            put_byte(c);
        }
    }
}

int inflate_stored()
{
    dumpbits(bk & 7);  // to a byte boundary
    if (!needbits(16))
        return 1;
    unsigned n = bb & 0xffff;
    dumpbits(16);
    if (!needbits(16))
        return 1;
    if (n != (~bb & 0xffff))
        return 1;
    dumpbits(16);
    while (n--) {
        if (!needbits(8))
            return 1;
        put_byte(u8(bb));
        dumpbits(8);
    }
    return 0;
}

// inflate_codes, then the tables are freed.
int inflate_codes_free(huft* tl, huft* td, unsigned bl, unsigned bd)
{
    int r = inflate_codes(tl, td, bl, bd);
    huft_free(tl);
    huft_free(td);
    return r;
}

int inflate_fixed()
{
    u8 l[288];
    unsigned i = 0;
    for (; i < 144; i++)
        l[i] = 8;
    for (; i < 256; i++)
        l[i] = 9;
    for (; i < 280; i++)
        l[i] = 7;
    for (; i < 288; i++)
        l[i] = 8;
    huft *tl, *td;
    unsigned bl = 7, bd = 5;
    int r = huft_build(l, 288, 257, cplens, cplext, 29, &tl, &bl);
    if (r != 0) {
        huft_free(tl);
        return r;
    }
    for (i = 0; i < 30; i++)
        l[i] = 5;
    r = huft_build(l, 30, 0, cpdist, cpdext, 30, &td, &bd);
    if (r > 1) {  // the fixed distance code is incomplete by design
        huft_free(tl);
        return r;
    }
    return inflate_codes_free(tl, td, bl, bd);
}

int inflate_dynamic()
{
    if (!needbits(14))
        return 1;
    unsigned nl = 257 + (bb & 0x1f);
    dumpbits(5);
    unsigned nd = 1 + (bb & 0x1f);
    dumpbits(5);
    unsigned nb = 4 + (bb & 0xf);
    dumpbits(4);
    if (nl > 286 || nd > 30)
        return 1;

    u8 ll[286 + 30] = {};
    for (unsigned j = 0; j < nb; j++) {
        if (!needbits(3))
            return 1;
        ll[border[j]] = u8(bb & 7);
        dumpbits(3);
    }
    huft* tl;
    unsigned bl = 7;
    int r = huft_build(ll, 19, 19, nullptr, nullptr, 0, &tl, &bl);
    if (r != 0) {
        huft_free(tl);
        return r;
    }

    unsigned n = nl + nd;
    int prev = -1;
    for (unsigned i = 0; i < n;) {
        const huft* h = decode(tl, bl);
        if (!h) {
            huft_free(tl);
            return 1;
        }
        unsigned sym = h->v.n;
        if (sym < 16) {
            ll[i++] = u8(sym);
            prev = int(sym);
            continue;
        }
        unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        unsigned rep = (sym == 18 ? 11 : 3);
        if (!needbits(extra) || (sym == 16 && prev < 0)) {
            huft_free(tl);
            return 1;
        }
        rep += bb & mask(extra);
        dumpbits(extra);
        if (i + rep > n) {
            huft_free(tl);
            return 1;
        }
        u8 v = sym == 16 ? u8(prev) : 0;
        while (rep--)
            ll[i++] = v;
        prev = v;
    }
    huft_free(tl);

    bl = lbits;
    r = huft_build(ll, nl, 257, cplens, cplext, 29, &tl, &bl);
    if (r != 0) {
        if (r == 1)
            error(" incomplete literal tree\n");
        huft_free(tl);
        return r;
    }
    huft* td;
    unsigned bd = dbits;
    r = huft_build(ll + nl, nd, 0, cpdist, cpdext, 30, &td, &bd);
    if (r != 0) {
        if (r == 1)
            error(" incomplete distance tree\n");
        huft_free(td);
        huft_free(tl);
        return r;
    }
    return inflate_codes_free(tl, td, bl, bd);
}

int inflate_block(bool* last)
{
    if (!needbits(3))
        return 1;
    *last = bb & 1;
    unsigned t = (bb >> 1) & 3;
    dumpbits(3);
    switch (t) {
    case 0:
        return inflate_stored();
    case 1:
        return inflate_fixed();
    case 2:
        return inflate_dynamic();
    }
    return 2;
}

// The trailer's bytes: first those still in the bit buffer, then the input.
int trailer_byte()
{
    if (bk >= 8) {
        int c = bb & 0xff;
        dumpbits(8);
        return c;
    }
    return get_byte();
}

// A little-endian 32-bit trailer field; false when the input ended.
bool trailer_word(u32* v)
{
    *v = 0;
    for (unsigned i = 0; i < 4; i++) {
        int c = trailer_byte();
        if (c < 0)
            return false;
        *v |= u32(c) << (8 * i);
    }
    return true;
}

}  // namespace

void makecrc()
{
    static const u8 p[] = {0, 1, 2, 4, 5, 7, 8, 10, 11, 12, 16, 22, 23, 26};
    u32 e = 0;
    for (u8 k : p)
        e |= 1u << (31 - k);
    for (unsigned i = 0; i < 256; i++) {
        u32 c = i;
        for (unsigned k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ e : c >> 1;
        crc_32_tab[i] = c;
    }
    crc = 0xffffffff;
}

void updcrc(const u8* s, unsigned n)
{
    u32 c = crc;
    while (n--)
        c = crc_32_tab[(c ^ *s++) & 0xff] ^ (c >> 8);
    crc = c;
}

int inflate()
{
    outcnt = 0;
    bb = 0;
    bk = 0;
    window_wrapped = false;
    bool last;
    do {
        gzip_mark();
        int r = inflate_block(&last);
        gzip_release();
        if (r)
            return r;
    } while (!last);

    // Hand back the whole bytes read ahead, as far as they are still in
    // inbuf; any older ones stay in bb for the trailer.
    dumpbits(bk & 7);
    while (bk >= 8 && inptr > 0) {
        bk -= 8;
        inptr--;
    }
    bb &= mask(bk);
    flush_window();
    outcnt = 0;
    return 0;
}

int gunzip()
{
    int magic0 = get_byte();
    int magic1 = get_byte();
    if (magic0 != 0x1f || (magic1 != 0x8b && magic1 != 0x9e)) {
        error("bad gzip magic numbers");
        return -1;
    }
    if (get_byte() != 8) {
        error("internal error, invalid method");
        return -1;
    }
    int flags = get_byte();
    if (flags < 0)
        flags = 0;  // the input ended: inflate reports it
    if (flags & 0x20) {
        error("Input is encrypted\n");
        return -1;
    }
    if (flags & 0x02) {
        error("Multi part input\n");
        return -1;
    }
    if (flags & 0xc0) {
        error("Input has invalid flags\n");
        return -1;
    }
    for (int i = 0; i < 6; i++)  // time, extra flags, operating system
        get_byte();
    if (flags & 0x04) {
        int lo = get_byte();
        int hi = get_byte();
        unsigned len = (lo < 0 || hi < 0) ? 0 : unsigned(lo | hi << 8);
        while (len-- && get_byte() >= 0) {
        }
    }
    if (flags & 0x08)
        while (get_byte() > 0) {
        }
    if (flags & 0x10)
        while (get_byte() > 0) {
        }

    int res = inflate();
    if (res) {
        switch (res) {
        case 1:
            error("invalid compressed format (err=1)");
            break;
        case 2:
            error("invalid compressed format (err=2)");
            break;
        case 3:
            error("out of memory");
            break;
        default:
            error("invalid compressed format (other)");
        }
        return -1;
    }

    u32 orig_crc, orig_len;
    bool whole = trailer_word(&orig_crc);
    if (!whole || orig_crc != ~crc) {
        error("crc error");
        return -1;
    }
    if (!trailer_word(&orig_len) || orig_len != u32(bytes_out)) {
        error("length error");
        return -1;
    }
    return 0;
}
