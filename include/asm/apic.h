// The local APIC's registers, reached at the first fixed page, and the
// I/O APIC pages below it.
#pragma once
#include <vemox/types.h>

constexpr unsigned long APIC_BASE = 0xFFFFE000;

enum : unsigned {
    APIC_ID = 0x20,
    APIC_LVR = 0x30,
    APIC_TASKPRI = 0x80,
    APIC_EOI = 0xB0,
    APIC_LDR = 0xD0,
    APIC_DFR = 0xE0,
    APIC_SPIV = 0xF0,
    APIC_ESR = 0x280,
    APIC_ICR = 0x300,
    APIC_ICR2 = 0x310,
    APIC_LVTT = 0x320,
    APIC_LVT0 = 0x350,
    APIC_LVT1 = 0x360,
    APIC_TMICT = 0x380,
    APIC_TMCCT = 0x390,
    APIC_TDCR = 0x3E0,
};

// Command register bits.
constexpr u32 APIC_ICR_RESERVED = 0xFFF02000;  // kept on every write
constexpr u32 APIC_DEST_ALLBUT = 0xC0000;
constexpr u32 APIC_DEST_SELF = 0x40000;
constexpr u32 APIC_DEST_LEVELTRIG = 0x8000;
constexpr u32 APIC_DEST_ASSERT = 0x4000;
constexpr u32 APIC_DM_INIT = 0x500;
constexpr u32 APIC_DM_STARTUP = 0x600;
constexpr u32 APIC_ICR_BUSY = 0x1000;

// Vectors of the processor-to-processor requests and the local timer.
enum : int {
    RESCHEDULE_VECTOR = 0x30,
    INVALIDATE_TLB_VECTOR = 0x31,
    STOP_CPU_VECTOR = 0x40,
    LOCAL_TIMER_VECTOR = 0x41,
    CALL_FUNCTION_VECTOR = 0x50,
    SPURIOUS_APIC_VECTOR = 0xFF,
};

static inline u32 apic_read(unsigned reg) { return *reinterpret_cast<volatile u32*>(APIC_BASE + reg); }
static inline void apic_write(unsigned reg, u32 v) { *reinterpret_cast<volatile u32*>(APIC_BASE + reg) = v; }
static inline int GET_APIC_ID(u32 x) { return (x >> 24) & 0x0F; }

extern "C" void ack_APIC_irq();
void enable_local_APIC();
void setup_APIC_clock();
// Waits ticks × 10 ms by the 8254's channel 2, whatever the delay loop's
// calibration says.
void wait_8254_ticks(int ticks);
