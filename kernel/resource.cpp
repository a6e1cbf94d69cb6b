// I/O port regions: a fixed table of 128 entries, the reserved ones linked
// in ascending order of first port behind a dummy head and never
// overlapping.
#include <vemox/ioport.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <asm/hardirq.h>
#include <uapi/errno.h>

namespace {
constexpr int IOTABLE_SIZE = 128;
io_resource iotable[IOTABLE_SIZE];
io_resource iolist = {0, 0, "", nullptr};
}  // namespace

// The walk runs with interrupts globally off; linking and unlinking rely on
// their callers (driver start-up) not racing with each other.
io_resource* find_gap(io_resource* root, unsigned long from, unsigned long num)
{
    unsigned long end = from + num - 1;
    if (num == 0 || end < from)
        return nullptr;
    unsigned long flags = __global_save_flags();
    __global_cli();
    io_resource* p = root;
    for (;;) {
        if (p != root && p->start + p->num - 1 >= from) {
            p = nullptr;
            break;
        }
        if (!p->next || p->next->start > end)
            break;
        p = p->next;
    }
    __global_restore_flags(flags);
    return p;
}

// Stops adding lines once the text reaches 4000 characters; a line is also
// cut short rather than let a long owner name run past the page.
int get_ioport_list(char* buf)
{
    constexpr int MAX = 4000;
    constexpr int PAGE = 4096;
    constexpr int TAIL = sizeof("4K limit reached!\n");
    int len = 0;
    io_resource* p = iolist.next;
    for (; p && len < MAX; p = p->next) {
        int room = PAGE - TAIL - len;
        int n = snprintf(buf + len, room, "%04lx-%04lx : %s\n", p->start, p->start + p->num - 1,
                         p->name);
        len += n < room ? n : room - 1;
    }
    if (p)
        len += sprintf(buf + len, "4K limit reached!\n");
    return len;
}

void request_region(unsigned long from, unsigned long num, const char* name)
{
    for (int i = 0; i < IOTABLE_SIZE; i++) {
        if (iotable[i].num != 0)
            continue;
        io_resource* p = find_gap(&iolist, from, num);
        if (!p)
            return;
        iotable[i].name = name;
        iotable[i].start = from;
        iotable[i].num = num;
        iotable[i].next = p->next;
        p->next = &iotable[i];
        return;
    }
    printk("warning: ioport table is full\n");
}

void release_region(unsigned long from, unsigned long num)
{
    for (io_resource* p = &iolist; p->next; p = p->next) {
        io_resource* q = p->next;
        if (q->start == from && q->num == num) {
            q->num = 0;
            p->next = q->next;
            return;
        }
    }
}

int check_region(unsigned long from, unsigned long num)
{
    return find_gap(&iolist, from, num) ? 0 : -EBUSY;
}

void reserve_setup(char*, int* ints)
{
    for (int i = 1; i < ints[0]; i += 2)
        request_region(ints[i], ints[i + 1], "reserved");
}
