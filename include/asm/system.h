// Processor-local interrupt flag control. The multiprocessor global
// interrupt lock builds on these. Host unit tests get out-of-line fakes
// (tests/host/fakes), since cli and sti fault in a host process.
#pragma once

#ifdef VEMOX_HOST_TEST
extern "C" {
unsigned long __save_flags_fn();
void __restore_flags_fn(unsigned long flags);
void __cli();
void __sti();
}
#else
static inline unsigned long __save_flags_fn()
{
    unsigned long flags;
    asm volatile("pushfl; popl %0" : "=g"(flags) : : "memory");
    return flags;
}
static inline void __restore_flags_fn(unsigned long flags)
{
    asm volatile("pushl %0; popfl" : : "g"(flags) : "memory", "cc");
}
static inline void __cli() { asm volatile("cli" : : : "memory"); }
static inline void __sti() { asm volatile("sti" : : : "memory"); }
#endif

#define __save_flags(x) ((x) = __save_flags_fn())
#define __restore_flags(x) __restore_flags_fn(x)
#define local_irq_save(x) do { __save_flags(x); __cli(); } while (0)
#define local_irq_restore(x) __restore_flags(x)

// Bit 9 of EFLAGS: interrupts enabled.
constexpr unsigned long EFLAGS_IF = 0x200;
