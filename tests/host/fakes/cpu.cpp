// Stand-ins for the privileged operations kernel code performs, so that the
// logic around them runs in a host process. The interrupt flag is a plain
// variable; locks are checked for balance; ports read as absent hardware.
#include <asm/io.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include "kernel_fakes.h"

namespace fake {
void (*port_out)(u8 value, u16 port);
u8 (*port_in)(u16 port);
void (*port_outw)(u16 value, u16 port);
u16 (*port_inw)(u16 port);
void (*port_outl)(u32 value, u16 port);
u32 (*port_inl)(u16 port);
void (*mmio_write)(u16 value, volatile void* addr, int size);
u16 (*mmio_read)(const volatile void* addr, int size);
void (*on_lock)(const void* lock);
void (*on_unlock)(const void* lock);
}  // namespace fake

namespace {
unsigned long fake_flags = EFLAGS_IF;
}

extern "C" {
unsigned long __save_flags_fn() { return fake_flags; }
void __restore_flags_fn(unsigned long flags) { fake_flags = flags; }
void __cli() { fake_flags &= ~EFLAGS_IF; }
void __sti() { fake_flags |= EFLAGS_IF; }

void spin_lock(spinlock_t* l)
{
    if (l->lock)
        __builtin_trap();  // a host test never contends: a second take is a bug
    l->lock = 1;
    if (fake::on_lock)
        fake::on_lock(l);
}
void spin_unlock(spinlock_t* l)
{
    if (!l->lock)
        __builtin_trap();
    l->lock = 0;
    if (fake::on_unlock)
        fake::on_unlock(l);
}
int spin_trylock(spinlock_t* l)
{
    if (l->lock)
        return 0;
    l->lock = 1;
    return 1;
}

// Readers nest; a writer takes an unheld lock only.
void read_lock(rwlock_t* l)
{
    if (l->lock & 0x80000000u)
        __builtin_trap();
    l->lock = l->lock + 1;
    if (fake::on_lock)
        fake::on_lock(l);
}
void read_unlock(rwlock_t* l)
{
    if ((l->lock & 0x7fffffff) == 0)
        __builtin_trap();
    l->lock = l->lock - 1;
}
void write_lock(rwlock_t* l)
{
    if (l->lock)
        __builtin_trap();
    l->lock = 0x80000000u;
    if (fake::on_lock)
        fake::on_lock(l);
}
void write_unlock(rwlock_t* l)
{
    if (l->lock != 0x80000000u)
        __builtin_trap();
    l->lock = 0;
}

void outb(u8 v, u16 port)
{
    if (fake::port_out)
        fake::port_out(v, port);
}
u8 inb(u16 port) { return fake::port_in ? fake::port_in(port) : 0xff; }
void outw(u16 v, u16 port)
{
    if (fake::port_outw)
        fake::port_outw(v, port);
}
u16 inw(u16 port) { return fake::port_inw ? fake::port_inw(port) : 0xffff; }
void outl(u32 v, u16 port)
{
    if (fake::port_outl)
        fake::port_outl(v, port);
}
u32 inl(u16 port) { return fake::port_inl ? fake::port_inl(port) : 0xffffffff; }

u8 readb(const volatile void* a)
{
    return fake::mmio_read ? u8(fake::mmio_read(a, 1)) : *static_cast<const volatile u8*>(a);
}
u16 readw(const volatile void* a)
{
    return fake::mmio_read ? fake::mmio_read(a, 2) : *static_cast<const volatile u16*>(a);
}
void writeb(u8 v, volatile void* a)
{
    if (fake::mmio_write)
        fake::mmio_write(v, a, 1);
    else
        *static_cast<volatile u8*>(a) = v;
}
void writew(u16 v, volatile void* a)
{
    if (fake::mmio_write)
        fake::mmio_write(v, a, 2);
    else
        *static_cast<volatile u16*>(a) = v;
}
}
