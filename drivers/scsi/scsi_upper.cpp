// What the request functions of the upper drivers (disk, CD-ROM) share:
// finding a request its unit can take now, setting a door lock again after
// a reset, and failing a request whose unit has gone; and the block
// requests they answer alike.
#include <vemox/scsi.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <asm/hardirq.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

Scsi_Cmnd* scsi_find_queueable(blk_queue* q, Scsi_Device* (*device_of)(kdev_t))
{
    Scsi_Cmnd* c = nullptr;
    request* prev = nullptr;
    request* r = q->current_request;
    while (r && r->rq_status != RQ_INACTIVE) {
        Scsi_Device* d = device_of(r->rq_dev);
        if (d && (c = scsi_request_queueable(r, d)) != nullptr)
            break;
        prev = r;
        r = r->next;
    }
    if (c && r->rq_status == RQ_INACTIVE) {
        if (r == q->current_request)
            q->current_request = r->next;
        else
            prev->next = r->next;
    }
    return c;
}

bool scsi_relock_after_reset(Scsi_Device* d)
{
    if (d->removable && !in_interrupt()) {
        spin_unlock_irq(&io_request_lock);
        kernel_scsi_ioctl(d, SCSI_IOCTL_DOORLOCK, nullptr);
        d->was_reset = 0;
        spin_lock_irq(&io_request_lock);
        return true;
    }
    d->was_reset = 0;
    return false;
}

void scsi_fail_head_request(blk_queue* q, const char* name)
{
    request* req = q->current_request;
    q->current_request = req->next;
    while (end_that_request_first(req, 0, name))
        ;
    end_that_request_last(req);
}

int scsi_block_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg)
{
    enum : unsigned { BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263 };
    switch (cmd) {
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!dev)
            return -EINVAL;
        fsync_dev(dev);
        invalidate_buffers(dev);
        return 0;
    case BLKRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!dev || arg > 0xff)
            return -EINVAL;
        read_ahead[MAJOR(dev)] = int(arg);
        return 0;
    case BLKRAGET:
        if (!arg)
            return -EINVAL;
        return put_user(long(read_ahead[MAJOR(dev)]), reinterpret_cast<long*>(arg)) ? -EFAULT : 0;
    default:
        return -ENOIOCTLCMD;
    }
}
