// Stand-ins for the privileged operations kernel code performs, so that the
// logic around them runs in a host process. The interrupt flag is a plain
// variable; locks are checked for balance; ports read as absent hardware.
#include <asm/io.h>
#include <asm/spinlock.h>
#include <asm/system.h>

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
}
void spin_unlock(spinlock_t* l)
{
    if (!l->lock)
        __builtin_trap();
    l->lock = 0;
}
int spin_trylock(spinlock_t* l)
{
    if (l->lock)
        return 0;
    l->lock = 1;
    return 1;
}

void outb(u8, u16) {}
u8 inb(u16) { return 0xff; }
void outw(u16, u16) {}
u16 inw(u16) { return 0xffff; }
void outl(u32, u16) {}
u32 inl(u16) { return 0xffffffff; }
}
