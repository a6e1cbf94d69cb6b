// I/O port permission of user tasks: the task-state segment's bitmap
// (ioperm) and the I/O privilege level in the saved flags (iopl).
#include <vemox/capability.h>
#include <vemox/sched.h>
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/thread.h>
#include <uapi/errno.h>

namespace {

constexpr unsigned long IO_BITMAP_SIZE = 32;  // words of port bits; one closing word follows
constexpr unsigned short IO_BITMAP_OFFSET = 104;

// The bitmap and its closing all-ones word end exactly at the segment's
// limit, so the processor never reads past the task's state.
static_assert(__builtin_offsetof(thread_struct, io_bitmap) == IO_BITMAP_OFFSET);
static_assert(IO_BITMAP_OFFSET + (IO_BITMAP_SIZE + 1) * 4 - 1 == TSS_LIMIT);
static_assert(sizeof(thread_struct::io_bitmap) == (IO_BITMAP_SIZE + 1) * 4);

void set_bitmap(unsigned long* bitmap, unsigned short base, unsigned short extent, int new_value)
{
    for (unsigned n = base; n < static_cast<unsigned>(base) + extent; n++) {
        if (new_value)
            bitmap[n >> 5] |= 1ul << (n & 31);
        else
            bitmap[n >> 5] &= ~(1ul << (n & 31));
    }
}

}  // namespace

extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
    unsigned long end = from + num;
    if (end <= from || end > IO_BITMAP_SIZE * 32)
        return -EINVAL;
    if (turn_on && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    thread_struct* t = &current->thread;
    if (t->bitmap != IO_BITMAP_OFFSET) {
        // First use: every port denied, then the range opened.
        t->bitmap = IO_BITMAP_OFFSET;
        for (unsigned i = 0; i < IO_BITMAP_SIZE + 1; i++)
            t->io_bitmap[i] = ~0ul;
    }
    set_bitmap(t->io_bitmap, static_cast<unsigned short>(from), static_cast<unsigned short>(num), !turn_on);
    return 0;
}

extern "C" long sys_iopl(unsigned long level, long, long, long, long, long, register_frame* regs)
{
    if (level > 3)
        return -EINVAL;
    unsigned int old = (regs->eflags >> 12) & 3;
    if (level > old && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    regs->eflags = (regs->eflags & ~0x3000L) | static_cast<long>(level << 12);
    return 0;
}
