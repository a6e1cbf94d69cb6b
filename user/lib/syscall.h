// Raw system calls through int 0x80: number in EAX, arguments in EBX, ECX,
// EDX, ESI, EDI and EBP, result (or a negative error number) in EAX.
#pragma once
#include <uapi/syscalls.h>

static inline long __syscall6(long n, long a, long b, long c, long d, long e, long f)
{
    long r;
    // EBP cannot be named as an operand while it holds the frame pointer, so
    // the sixth argument is swapped in around the call. It is pushed before
    // anything else moves the stack pointer: the compiler may address it
    // relative to that pointer.
    asm volatile("pushl %7\n\t"
                 "pushl %%ebp\n\t"
                 "movl 4(%%esp), %%ebp\n\t"
                 "int $0x80\n\t"
                 "popl %%ebp\n\t"
                 "addl $4, %%esp"
                 : "=a"(r)
                 : "0"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), "g"(f)
                 : "memory", "cc");
    return r;
}

static inline long __syscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long r;
    asm volatile("int $0x80"
                 : "=a"(r)
                 : "0"(n), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                 : "memory", "cc");
    return r;
}
