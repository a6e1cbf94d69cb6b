// The end of a character device reader's wait for data.
#pragma once
#include <vemox/sched.h>
#include <uapi/errno.h>

// What ends the wait of a reader that found nothing: -EAGAIN when it must
// not block, -ERESTARTSYS when a signal is pending; 0 when it may sleep.
static inline int reader_wait_error(bool nonblock)
{
    if (nonblock)
        return -EAGAIN;
    if (signal_pending(current))
        return -ERESTARTSYS;
    return 0;
}
