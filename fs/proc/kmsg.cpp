// /proc/kmsg: the kernel log, read destructively through the log's own
// open, read and close operations.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/poll.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern wait_queue* log_wait;
extern unsigned long log_size;

namespace {

int kmsg_open(inode*, file*) { return do_syslog(1, nullptr, 0); }

int kmsg_release(inode*, file*)
{
    do_syslog(0, nullptr, 0);
    return 0;
}

ssize_t kmsg_read(file*, char* buf, size_t count, s64*)
{
    return do_syslog(2, buf, int(count > 0x7fffffff ? 0x7fffffff : count));
}

// Readable (input, normal data) while the log holds unread bytes.
unsigned int kmsg_poll(file* f, poll_table_struct* wait)
{
    poll_wait(f, &log_wait, wait);
    return log_size ? POLLIN | POLLRDNORM : 0;
}

file_operations proc_kmsg_operations = {
    nullptr, kmsg_read, nullptr, nullptr, kmsg_poll, nullptr, nullptr, kmsg_open,
    nullptr, kmsg_release, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

inode_operations proc_kmsg_inode_operations = {&proc_kmsg_operations};
