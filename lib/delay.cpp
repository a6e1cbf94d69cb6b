// Busy-wait delays, scaled by the calibrated loops_per_sec.
#include <asm/delay.h>
#include <vemox/init.h>

// The loop is aligned so that its speed does not depend on where the
// caller happens to sit.
void __delay(unsigned long loops)
{
    int d0;
    asm volatile("jmp 1f\n\t"
                 ".align 16\n"
                 "1:\tjmp 2f\n\t"
                 ".align 16\n"
                 "2:\tdecl %0\n\tjns 2b"
                 : "=&a"(d0)
                 : "0"(loops));
}

// xloops is the delay in seconds as a 32-bit binary fraction.
void __const_udelay(unsigned long xloops)
{
    int d0;
    asm("mull %0" : "=d"(xloops), "=&a"(d0) : "1"(xloops), "0"(loops_per_sec));
    __delay(xloops);
}

void __udelay(unsigned long usecs)
{
    __const_udelay(usecs * 0x000010c6);  // 2^32 / 1000000
}
