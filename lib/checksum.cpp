// Internet checksum routines. Sums are accumulated in 64 bits and folded
// back to 32 with the carries added in, which is the same ones'-complement
// sum an add-with-carry chain gives.
#include <asm/checksum.h>
#include <vemox/kernel.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

inline u32 fold64(u64 s)
{
    while (s >> 32)
        s = (s & 0xFFFFFFFF) + (s >> 32);
    return (u32)s;
}

inline u32 load32(const unsigned char* p)
{
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline u16 load16(const unsigned char* p)
{
    u16 v;
    __builtin_memcpy(&v, p, 2);
    return v;
}

// A tail of 1 to 3 bytes as a 32-bit value.
inline u32 tail_value(const unsigned char* p, int n)
{
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return load16(p);
    case 3:
        return ((u32)load16(p) << 16) + p[2];
    }
    return 0;
}

// W words from p as one add-with-carry chain: one instruction a word.
#define CSUM_CHAIN                                \
    ".set .Lcsum_off, 0\n\t"                      \
    ".rept %c[w]\n\t"                              \
    "adcl .Lcsum_off(%[p]),%[s]\n\t"               \
    ".set .Lcsum_off, .Lcsum_off + 4\n\t"          \
    ".endr\n\t"

// The sum of `blocks` blocks of W words from p added to sum. lea and dec
// leave the carry flag alone, so the chain runs across the whole loop and
// its last carry is added back once at the end. Longer blocks spread the
// loop's three instructions over more words.
template <int W>
inline u32 add_blocks(const unsigned char* p, int blocks, u32 sum)
{
    asm("clc\n"
        "1:\n\t" CSUM_CHAIN
        "leal %c[bytes](%[p]),%[p]\n\t"
        "decl %[n]\n\t"
        "jnz 1b\n\t"
        "adcl $0,%[s]"
        : [s] "+r"(sum), [p] "+r"(p), [n] "+r"(blocks)
        : [w] "i"(W), [bytes] "i"(4 * W)
        : "cc", "memory");
    return sum;
}

// One block of W words, without the loop.
template <int W>
inline u32 add_block(const unsigned char* p, u32 sum)
{
    asm("clc\n\t" CSUM_CHAIN "adcl $0,%[s]" : [s] "+r"(sum) : [p] "r"(p), [w] "i"(W) : "cc", "memory");
    return sum;
}

#undef CSUM_CHAIN

// One access of the copying checksum. The kernel forms fault through the
// exception table; a fault leaves *err set.
#ifdef VEMOX_HOST_TEST
inline u32 read_word(const unsigned char* p, int n, bool* err)
{
    (void)err;
    u32 v = 0;
    __builtin_memcpy(&v, p, n);
    return v;
}
inline void write_word(unsigned char* p, u32 v, int n, bool* err)
{
    (void)err;
    __builtin_memcpy(p, &v, n);
}
#else
// One access at label 1: a fault there sets the operand flag to 1 (the
// fix-up at 3) and goes on at 2.
#define ACCESS_OR_FLAG(insn, flag)                          \
    "1:\t" insn "\n2:\n"                                    \
    ".section .fixup,\"ax\"\n3:\tmovl $1," flag "\n\tjmp 2b\n.previous\n" \
    ".section __ex_table,\"a\"\n\t.align 4\n\t.long 1b,3b\n.previous"

inline u32 read_word(const unsigned char* p, int n, bool* err)
{
    u32 v = 0;
    int bad = 0;
    switch (n) {
    case 4:
        asm volatile(ACCESS_OR_FLAG("movl (%2),%0", "%1")
                     : "+r"(v), "+r"(bad) : "r"(p));
        break;
    case 2:
        asm volatile(ACCESS_OR_FLAG("movzwl (%2),%0", "%1")
                     : "+r"(v), "+r"(bad) : "r"(p));
        break;
    default:
        asm volatile(ACCESS_OR_FLAG("movzbl (%2),%0", "%1")
                     : "+r"(v), "+r"(bad) : "r"(p));
        break;
    }
    if (bad)
        *err = true;
    return v;
}
inline void write_word(unsigned char* p, u32 v, int n, bool* err)
{
    int bad = 0;
    switch (n) {
    case 4:
        asm volatile(ACCESS_OR_FLAG("movl %1,(%2)", "%0")
                     : "+r"(bad) : "r"(v), "r"(p) : "memory");
        break;
    case 2:
        asm volatile(ACCESS_OR_FLAG("movw %w1,(%2)", "%0")
                     : "+r"(bad) : "q"(v), "r"(p) : "memory");
        break;
    default:
        asm volatile(ACCESS_OR_FLAG("movb %b1,(%2)", "%0")
                     : "+r"(bad) : "q"(v), "r"(p) : "memory");
        break;
    }
    if (bad)
        *err = true;
}
#undef ACCESS_OR_FLAG
#endif

}  // namespace

extern "C" u32 csum_partial(const void* buff, int len, u32 sum)
{
    const unsigned char* p = static_cast<const unsigned char*>(buff);
    u64 s = sum;
    if (((unsigned long)p & 2) && len >= 2) {
        s += load16(p);
        p += 2;
        len -= 2;
    }
    if (len >= 64) {
        u32 t = fold64(s);
        if (len >= 256) {
            t = add_blocks<64>(p, len / 256, t);
            p += len & ~255;
            len &= 255;
        }
        if (len >= 128) {
            t = add_block<32>(p, t);
            p += 128;
            len -= 128;
        }
        if (len >= 64) {
            t = add_block<16>(p, t);
            p += 64;
            len -= 64;
        }
        s = t;
    }
    for (; len >= 4; p += 4, len -= 4)
        s += load32(p);
    if (len > 0)
        s += tail_value(p, len);
    return fold64(s);
}

extern "C" u32 csum_partial_copy_generic(const void* src, void* dst, int len, u32 sum,
                                         int* src_err, int* dst_err)
{
    const unsigned char* s8 = static_cast<const unsigned char*>(src);
    unsigned char* d8 = static_cast<unsigned char*>(dst);
    const int total = len;
    u64 s = sum;
    bool rfault = false, wfault = false;

    auto step = [&](int n) -> bool {
        u32 v = read_word(s8, n, &rfault);
        if (rfault)
            return false;
        write_word(d8, v, n, &wfault);
        if (wfault)
            return false;
        s += v;
        s8 += n;
        d8 += n;
        len -= n;
        return true;
    };

    bool ok = true;
    if (((unsigned long)d8 & 2) && len >= 2)
        ok = step(2);
    while (ok && len >= 4)
        ok = step(4);
    if (ok && len > 0) {
        // The tail counts as one 32-bit value: 2 bytes as their word,
        // 1 byte as its value, 3 bytes as word << 16 plus the third byte.
        if (len >= 2) {
            u32 w = read_word(s8, 2, &rfault);
            if (!rfault)
                write_word(d8, w, 2, &wfault);
            if (!rfault && !wfault && len == 3) {
                u32 b = read_word(s8 + 2, 1, &rfault);
                if (!rfault)
                    write_word(d8 + 2, b, 1, &wfault);
                w = (w << 16) + b;
            }
            if (!rfault && !wfault)
                s += w;
        } else {
            u32 b = read_word(s8, 1, &rfault);
            if (!rfault)
                write_word(d8, b, 1, &wfault);
            if (!rfault && !wfault)
                s += b;
        }
    }
    if (rfault) {
        *src_err = -EFAULT;
        __builtin_memset(dst, 0, total);
        return 0;
    }
    if (wfault)
        *dst_err = -EFAULT;
    return fold64(s);
}

extern "C" u32 csum_partial_copy(const void* src, void* dst, int len, u32 sum)
{
    int src_err = 0, dst_err = 0;
    sum = csum_partial_copy_generic(src, dst, len, sum, &src_err, &dst_err);
    if (src_err || dst_err)
        printk("csum_partial_copy_old(): csum_partial_copy_fromuser() is obsolete and faulted\n");
    return sum;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(csum_partial);
EXPORT_SYMBOL(csum_partial_copy);
}  // namespace
