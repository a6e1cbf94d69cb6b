// I/O port access.
#pragma once
#include <vemox/types.h>

#ifdef VEMOX_HOST_TEST
extern "C" {
void outb(u8 value, u16 port);
u8 inb(u16 port);
void outw(u16 value, u16 port);
u16 inw(u16 port);
void outl(u32 value, u16 port);
u32 inl(u16 port);
}
#else
static inline void outb(u8 value, u16 port) { asm volatile("outb %0,%1" : : "a"(value), "Nd"(port)); }
static inline u8 inb(u16 port) { u8 v; asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port)); return v; }
static inline void outw(u16 value, u16 port) { asm volatile("outw %0,%1" : : "a"(value), "Nd"(port)); }
static inline u16 inw(u16 port) { u16 v; asm volatile("inw %1,%0" : "=a"(v) : "Nd"(port)); return v; }
static inline void outl(u32 value, u16 port) { asm volatile("outl %0,%1" : : "a"(value), "Nd"(port)); }
static inline u32 inl(u16 port) { u32 v; asm volatile("inl %1,%0" : "=a"(v) : "Nd"(port)); return v; }
#endif

// Memory-mapped device registers: every access reaches the device, in
// program order.
#ifdef VEMOX_HOST_TEST
extern "C" {
u8 readb(const volatile void* addr);
u16 readw(const volatile void* addr);
void writeb(u8 value, volatile void* addr);
void writew(u16 value, volatile void* addr);
}
#else
static inline u8 readb(const volatile void* addr) { return *static_cast<const volatile u8*>(addr); }
static inline u16 readw(const volatile void* addr) { return *static_cast<const volatile u16*>(addr); }
static inline void writeb(u8 value, volatile void* addr) { *static_cast<volatile u8*>(addr) = value; }
static inline void writew(u16 value, volatile void* addr) { *static_cast<volatile u16*>(addr) = value; }
#endif

// The "pausing" forms give slow ISA devices time between accesses.
static inline void outb_p(u8 value, u16 port) { outb(value, port); outb(0, 0x80); }
static inline u8 inb_p(u16 port) { u8 v = inb(port); outb(0, 0x80); return v; }
