// Block copies between the kernel and user memory, string copy and length,
// and zero fill. Each checks its range, then moves 32-bit words with the
// string instructions and the 0-3 remaining bytes singly; every instruction
// that touches user memory has an exception-table entry whose fix-up
// computes what was not done.
#include <asm/uaccess.h>
#include <asm/entry_deps.h>
#include <asm/processor.h>
#include <uapi/errno.h>
#include <vemox/export.h>

// lib/getuser.S reads the write-protect flag by this offset.
static_assert(__builtin_offsetof(cpu_info, wp_works_ok) == 4);

// The assembly the block moves share. A move of words then bytes with
// the string instruction op (movs or stos), the byte remainder in operand
// rem: labels 0 and 1 are the two moves, 2 the end, and the fix-up at 3
// turns a fault among the words into a byte move of what is left.
#define WORDS_THEN_BYTES(op, rem)                            \
    "0:\trep; " op "l\n\t"                                   \
    "movl %" rem ",%0\n"                                     \
    "1:\trep; " op "b\n"                                     \
    "2:\n"                                                   \
    ".section .fixup,\"ax\"\n"                               \
    "3:\tlea 0(%" rem ",%0,4),%0\n\t"                        \
    "jmp 1b\n"
// The exception-table entries after the fix-ups: a fault at 0 goes to 3,
// one at 1 to the label given.
#define WORDS_THEN_BYTES_EXTABLE(bytes_fixup)                \
    ".previous\n"                                            \
    ".section __ex_table,\"a\"\n\t"                          \
    ".align 4\n\t"                                           \
    ".long 0b,3b\n\t"                                        \
    ".long 1b," bytes_fixup "\n"                             \
    ".previous"

namespace {

bool user_write_ok(const void* to, unsigned long n)
{
    unsigned long limit = current_addr_limit();
    if (!range_ok((unsigned long)to, n, limit))
        return false;
    if (!boot_cpu_data.wp_works_ok && limit != KERNEL_DS_LIMIT)
        return __verify_write(to, n) != 0;
    return true;
}

bool user_read_ok(const void* from, unsigned long n)
{
    return range_ok((unsigned long)from, n, current_addr_limit());
}

// Words, then bytes. A fault while words move turns what is left (words
// left × 4 plus the byte remainder) into a byte copy from the same place,
// so that the count not done is exact to the byte: a word that straddles
// the end of a mapping still has its first bytes copied. A fault while
// bytes move leaves the bytes left.
unsigned long copy_user(void* to, const void* from, unsigned long n)
{
    int d0, d1;
    asm volatile(WORDS_THEN_BYTES("movs", "3") WORDS_THEN_BYTES_EXTABLE("2b")
                 : "=&c"(n), "=&D"(d0), "=&S"(d1)
                 : "r"(n & 3), "0"(n / 4), "1"(to), "2"(from)
                 : "memory");
    return n;
}

// As copy_user, and the destination bytes not copied are zeroed.
unsigned long copy_user_zeroing(void* to, const void* from, unsigned long n)
{
    int d0, d1;
    asm volatile(WORDS_THEN_BYTES("movs", "3")
                 "4:\tpushl %0\n\t"
                 "pushl %%eax\n\t"
                 "xorl %%eax,%%eax\n\t"
                 "rep; stosb\n\t"
                 "popl %%eax\n\t"
                 "popl %0\n\t"
                 "jmp 2b\n"
                 WORDS_THEN_BYTES_EXTABLE("4b")
                 : "=&c"(n), "=&D"(d0), "=&S"(d1)
                 : "r"(n & 3), "0"(n / 4), "1"(to), "2"(from)
                 : "memory");
    return n;
}

// One byte from user memory: 0, or -EFAULT after a fault.
int load_user_byte(const char* p, char* out)
{
    int err = 0;
    char c;
    asm volatile("1:\tmovb (%2),%1\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl %3,%0\n\t"
                 "xorb %1,%1\n\t"
                 "jmp 2b\n"
                 ".previous\n"
                 ".section __ex_table,\"a\"\n\t"
                 ".align 4\n\t"
                 ".long 1b,3b\n"
                 ".previous"
                 : "+r"(err), "=&q"(c)
                 : "r"(p), "i"(-EFAULT));
    *out = c;
    return err;
}

// Copies up to count bytes below limit and the NUL: the length copied
// before the NUL, count when no NUL came, -EFAULT for a fault or for
// reaching limit first. One byte per round of a string-instruction loop.
long strncpy_from_user_limited(char* dst, const char* src, long count, unsigned long limit)
{
    if (count <= 0)
        return count;
    unsigned long room = (unsigned long)src < limit ? limit - (unsigned long)src : 0;
    long n = room < (unsigned long)count ? long(room) : count;
    long res;
    int d0, d1, d2;
    asm volatile("\ttestl %0,%0\n"
                 "\tjz 1f\n"
                 "0:\tlodsb\n"
                 "\tstosb\n"
                 "\ttestb %%al,%%al\n"
                 "\tjz 1f\n"
                 "\tdecl %1\n"
                 "\tjnz 0b\n"
                 "1:\tsubl %1,%0\n"
                 "2:\n"
                 ".section .fixup,\"ax\"\n"
                 "3:\tmovl %5,%0\n"
                 "\tjmp 2b\n"
                 ".previous\n"
                 ".section __ex_table,\"a\"\n\t"
                 ".align 4\n\t"
                 ".long 0b,3b\n"
                 ".previous"
                 : "=&d"(res), "=&c"(d0), "=&a"(d1), "=&S"(d2), "+D"(dst)
                 : "i"(-EFAULT), "0"(n), "1"(n), "3"(src)
                 : "memory");
    if (res == n && n < count)
        return -EFAULT;  // the limit came before a NUL
    return res;
}

}  // namespace

extern "C" {

unsigned long __generic_copy_to_user(void* to, const void* from, unsigned long n)
{
    if (!user_write_ok(to, n))
        return n;
    return copy_user(to, from, n);
}

unsigned long __generic_copy_from_user(void* to, const void* from, unsigned long n)
{
    if (!user_read_ok(from, n))
        return n;
    return copy_user_zeroing(to, from, n);
}

int __access_ok_write(const void* addr, unsigned long n) { return user_write_ok(addr, n); }

long strncpy_from_user(char* dst, const char* src, long count)
{
    unsigned long limit = current_addr_limit();
    if ((unsigned long)src >= limit)
        return -EFAULT;
    return strncpy_from_user_limited(dst, src, count, limit);
}

long __strncpy_from_user(char* dst, const char* src, long count)
{
    return strncpy_from_user_limited(dst, src, count, KERNEL_DS_LIMIT);
}

unsigned long __clear_user(void* to, unsigned long n)
{
    int d0;
    asm volatile(WORDS_THEN_BYTES("stos", "2") WORDS_THEN_BYTES_EXTABLE("2b")
                 : "=&c"(n), "=&D"(d0)
                 : "r"(n & 3), "0"(n / 4), "1"(to), "a"(0)
                 : "memory");
    return n;
}

unsigned long clear_user(void* to, unsigned long n)
{
    if (!user_write_ok(to, n))
        return n;
    return __clear_user(to, n);
}

long strnlen_user(const char* s, long n)
{
    unsigned long limit = current_addr_limit();
    if ((unsigned long)s >= limit)
        return 0;
    for (long k = 0; k < n; k++) {
        unsigned long a = (unsigned long)s + k;
        if (a >= limit || a < (unsigned long)s)
            return 0;
        char c;
        if (load_user_byte(s + k, &c))
            return 0;
        if (!c)
            return k + 1;
    }
    return n + 1;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__generic_copy_to_user);
EXPORT_SYMBOL(__generic_copy_from_user);
EXPORT_SYMBOL(strncpy_from_user);
EXPORT_SYMBOL(__strncpy_from_user);
EXPORT_SYMBOL(clear_user);
EXPORT_SYMBOL(__clear_user);
EXPORT_SYMBOL(strnlen_user);
}  // namespace
