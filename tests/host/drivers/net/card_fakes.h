// Fakes of what the network card drivers call outside the network core:
// the ISA memory hole behind ioremap, I/O port regions, interrupt lines and
// busy-wait delays. Tests set and read these to steer and observe a probe.
#pragma once
#include <set>
#include <vector>
#include <vemox/types.h>

namespace cardfake {

// Physical 0xA0000-0xFFFFF, which ioremap maps for the drivers.
constexpr u32 ISA_START = 0xA0000;
constexpr u32 ISA_END = 0x100000;
extern u8 isa[ISA_END - ISA_START];
inline u8* isa_at(u32 phys) { return isa + (phys - ISA_START); }

struct region {
    unsigned long start, num;
    const char* name;
};
extern std::vector<region> regions;  // reserved port ranges

struct irq_line {
    unsigned irq;
    const char* name;
    void* dev_id;
};
extern std::vector<irq_line> irqs;    // lines granted and not freed
extern std::set<unsigned> busy_irqs;  // lines request_irq refuses
extern std::vector<unsigned> irq_requests;  // every line asked for, in order
extern unsigned long delay_us;        // microseconds waited in all

void reset();

}  // namespace cardfake
