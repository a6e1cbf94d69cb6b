// What the uniform CD-ROM layer calls outside itself, for the host tests:
// memory from the C library, block-device services that only count, and
// the sysctl registration and integer/string handlers in a small form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/sysctl.h>
#include "cdrom_fakes.h"

namespace cdfake {
int disk_changes;
int syncs;
int invalidations;
int sysctl_registrations;
int kmalloc_live;
}  // namespace cdfake

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

extern "C" {
void* kmalloc(size_t size, int)
{
    cdfake::kmalloc_live++;
    return std::malloc(size);
}
void kfree(const void* p)
{
    if (p)
        cdfake::kmalloc_live--;
    std::free(const_cast<void*>(p));
}
ssize_t block_read(file*, char*, size_t, s64*) { return 0; }
ssize_t block_write(file*, const char*, size_t, s64*) { return 0; }
int check_disk_change(kdev_t)
{
    cdfake::disk_changes++;
    return 0;
}
int sync_dev(kdev_t)
{
    cdfake::syncs++;
    return 0;
}
super_block* get_super(kdev_t) { return nullptr; }
int invalidate_inodes(super_block*) { return 0; }
void __invalidate_buffers(kdev_t, int) { cdfake::invalidations++; }
}

ctl_table_header* register_sysctl_table(ctl_table*, int)
{
    cdfake::sysctl_registrations++;
    static ctl_table_header h;
    return &h;
}

int proc_dostring(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    if (write)
        return 0;
    size_t len = strnlen(static_cast<char*>(table->data), size_t(table->maxlen));
    if (len > *lenp)
        len = *lenp;
    std::memcpy(buffer, table->data, len);
    *lenp = len;
    filp->f_pos += s64(len);
    return 0;
}

int proc_dointvec(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    int* v = static_cast<int*>(table->data);
    if (write) {
        *v = std::atoi(static_cast<char*>(buffer));
    } else {
        *lenp = size_t(std::snprintf(static_cast<char*>(buffer), *lenp, "%d\n", *v));
    }
    filp->f_pos += s64(*lenp);
    return 0;
}
