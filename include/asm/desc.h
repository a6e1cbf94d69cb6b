// Gates of the interrupt descriptor table and the task-state and
// local-descriptor-table descriptors of the global descriptor table, in
// the processor's format, and the writers that install them.
#pragma once
#include <vemox/types.h>
#include <asm/entry_offsets.h>

// One descriptor or gate: two 32-bit words.
struct desc_struct {
    u32 a, b;
};
static_assert(sizeof(desc_struct) == 8);

// Gate types (high word, low half).
constexpr u32 GATE_INTERRUPT = 0x8E00;  // interrupt gate, privilege 0
constexpr u32 GATE_TRAP = 0x8F00;       // trap gate, privilege 0
constexpr u32 GATE_SYSTEM = 0xEF00;     // trap gate, privilege 3
constexpr u32 GATE_CALL = 0xEC00;       // call gate, privilege 3, no parameters

// Access bytes of system descriptors.
constexpr u8 DESC_TSS = 0x89;  // present, 32-bit available task-state segment
constexpr u8 DESC_LDT = 0x82;  // present, local descriptor table

// Limit of a task-state descriptor.
constexpr u32 TSS_LIMIT = 235;

constexpr desc_struct make_gate(u32 handler, u32 type)
{
    return {(u32(__KERNEL_CS) << 16) | (handler & 0xFFFF), (handler & 0xFFFF0000) | type};
}

// Byte-granular system descriptor with flags byte 0.
constexpr desc_struct make_system_desc(u32 base, u32 limit, u8 access)
{
    return {(base << 16) | (limit & 0xFFFF),
            (base & 0xFF000000) | ((base >> 16) & 0xFF) | (limit & 0xF0000) | (u32(access) << 8)};
}

static_assert(make_gate(0xC0123456, GATE_INTERRUPT).a == 0x00103456);
static_assert(make_gate(0xC0123456, GATE_INTERRUPT).b == 0xC0128E00);
static_assert(make_gate(0xC0123456, GATE_SYSTEM).b == 0xC012EF00);
static_assert(make_system_desc(0xC0ABCDEF, 235, DESC_TSS).a == 0xCDEF00EB);
static_assert(make_system_desc(0xC0ABCDEF, 235, DESC_TSS).b == 0xC00089AB);

extern "C" {
extern desc_struct idt_table[256];
extern desc_struct gdt_table[];
extern desc_struct default_ldt[1];
}

void set_intr_gate(unsigned int n, void (*handler)());
void set_trap_gate(unsigned int n, void (*handler)());
void set_system_gate(unsigned int n, void (*handler)());
void set_call_gate(desc_struct* gate, void (*handler)());
// Slot n's task-state descriptor (entry 12 + 2n) and local descriptor
// table descriptor (entry 13 + 2n).
void set_tss_desc(unsigned int n, void* addr);
void set_ldt_desc(unsigned int n, void* addr, unsigned int entries);
