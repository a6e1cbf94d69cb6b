// The privileged processor operations identification and the defect checks
// use: CPUID, model-specific registers, the Cyrix configuration registers
// (index port 0x22, data port 0x23). Host unit tests supply fakes.
#pragma once
#include <vemox/types.h>

#ifdef VEMOX_HOST_TEST
void cpuid(u32 op, u32* eax, u32* ebx, u32* ecx, u32* edx);
void rdmsr(u32 msr, u32* lo, u32* hi);
void wrmsr(u32 msr, u32 lo, u32 hi);
u8 getCx86(u8 reg);
void setCx86(u8 reg, u8 data);
#else
#include <asm/io.h>
static inline void cpuid(u32 op, u32* eax, u32* ebx, u32* ecx, u32* edx)
{
    asm volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "0"(op));
}
static inline void rdmsr(u32 msr, u32* lo, u32* hi)
{
    asm volatile("rdmsr" : "=a"(*lo), "=d"(*hi) : "c"(msr));
}
static inline void wrmsr(u32 msr, u32 lo, u32 hi)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi));
}
static inline u8 getCx86(u8 reg)
{
    outb(reg, 0x22);
    return inb(0x23);
}
static inline void setCx86(u8 reg, u8 data)
{
    outb(reg, 0x22);
    outb(data, 0x23);
}
#endif

static inline u32 cpuid_eax(u32 op)
{
    u32 a, b, c, d;
    cpuid(op, &a, &b, &c, &d);
    return a;
}
static inline u32 cpuid_edx(u32 op)
{
    u32 a, b, c, d;
    cpuid(op, &a, &b, &c, &d);
    return d;
}
