// The ioctls every SCSI device answers, whichever upper driver serves it:
// a command from user space, test unit ready, start and stop, the door
// lock, the unit's address, tagged queueing, the adapter's description;
// anything else goes to the adapter driver.
#include <vemox/scsi.h>
#include <vemox/capability.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>

EXPORT_SYMBOL(scsi_ioctl);
EXPORT_SYMBOL(kernel_scsi_ioctl);
EXPORT_SYMBOL(scsi_ioctl_send_command);

namespace {

constexpr unsigned MAX_BUF = 4096;
constexpr int NORMAL_TIMEOUT = 1000;
constexpr int START_STOP_TIMEOUT = 6000;
constexpr int FORMAT_UNIT_TIMEOUT = 720000;
constexpr int MOVE_MEDIUM_TIMEOUT = 30000;
constexpr int MAX_RETRIES = 5;

enum : u8 { FORMAT_UNIT = 0x04, START_STOP = 0x1b, ALLOW_MEDIUM_REMOVAL = 0x1e,
            MOVE_MEDIUM = 0xa5, READ_ELEMENT_STATUS = 0xb8 };

void ioctl_done(Scsi_Cmnd* c)
{
    c->request.rq_status = RQ_SCSI_DONE;
    if (c->request.sem)
        up(c->request.sem);
}

// Sends c's command and sleeps until it completes; called with the lock
// held, returns with it held.
void send_and_wait(Scsi_Cmnd* c, const u8* cmd, void* buf, unsigned len, int timeout, int retries,
                   unsigned long& flags)
{
    semaphore sem;
    sema_init(&sem, 0);
    c->request.sem = &sem;
    scsi_do_cmd(c, cmd, buf, len, ioctl_done, timeout, retries);
    spin_unlock_irqrestore(&io_request_lock, flags);
    down(&sem);
    spin_lock_irqsave(&io_request_lock, flags);
    c->request.sem = nullptr;
}

int ioctl_internal_command(Scsi_Device* d, u8* cmd, int timeout, int retries)
{
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    if (scsi_log(SCSI_LOG_IOCTL_SHIFT, 1))
        printk("Trying ioctl with scsi command %d\n", cmd[0]);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    c->cmd_len = 0;
    send_and_wait(c, cmd, nullptr, 0, timeout, retries, flags);
    if (scsi_log(SCSI_LOG_IOCTL_SHIFT, 2))
        printk("Ioctl returned  0x%x\n", c->result);
    if (driver_byte(c->result)) {
        int key = c->sense_buffer[2] & 0xf;
        bool other = false;
        if (key == ILLEGAL_REQUEST) {
            if (cmd[0] == ALLOW_MEDIUM_REMOVAL)
                d->lockable = 0;
            else
                printk("SCSI device (ioctl) reports ILLEGAL REQUEST.\n");
        } else if (key == NOT_READY && d->removable && cmd[0] != TEST_UNIT_READY) {
            printk(KERN_INFO "Device not ready.  Make sure there is a disc in the drive.\n");
        } else if (key == NOT_READY || key == UNIT_ATTENTION) {
            if (d->removable) {
                d->changed = 1;
                c->result = 0;
            } else {
                other = true;
            }
        } else {
            other = true;
        }
        if (other) {
            printk("SCSI error: host %d id %d lun %d return code = %x\n", d->host->host_no, d->id,
                   d->lun, c->result);
            printk("\tSense class %x, sense error %x, extended sense %x\n",
                   (c->sense_buffer[0] >> 4) & 7, c->sense_buffer[0] & 0xf, key);
        }
    }
    int result = c->result;
    if (scsi_log(SCSI_LOG_IOCTL_SHIFT, 2))
        printk("IOCTL Releasing command\n");
    scsi_release_command(c);
    if (!d->was_reset && d->request_fn)
        d->request_fn();
    wake_up(&d->device_wait);
    spin_unlock_irqrestore(&io_request_lock, flags);
    return result;
}

int ioctl_probe(Scsi_Host* h, void* arg)
{
    int present = h->hostt->present;
    if (!present || !arg)
        return present;
    unsigned int len;
    if (copy_from_user(&len, arg, sizeof(len)))
        return -14;
    const char* text = h->hostt->info ? h->hostt->info(h) : h->hostt->name;
    if (text) {
        unsigned n = unsigned(strlen(text));
        if (n < len)
            len = n + 1;
        if (copy_to_user(arg, text, len))
            return -14;
    }
    return present;
}

int fixed(Scsi_Device* d, u8 opcode, u8 byte4, int timeout)
{
    u8 cmd[12] = {opcode, u8(d->lun << 5), 0, 0, byte4, 0};
    return ioctl_internal_command(d, cmd, timeout, MAX_RETRIES);
}

}  // namespace

int scsi_ioctl_send_command(Scsi_Device* d, void* arg)
{
    if (!arg)
        return -22;
    u8* p = static_cast<u8*>(arg);
    unsigned int lens[2];
    if (copy_from_user(lens, p, sizeof(lens)))
        return -14;
    unsigned inlen = lens[0], outlen = lens[1];
    if (inlen > MAX_BUF || outlen > MAX_BUF)
        return -22;
    u8 opcode;
    if (copy_from_user(&opcode, p + 8, 1))
        return -14;
    unsigned size = inlen > outlen ? inlen : outlen;
    u8* buf = nullptr;
    if (size) {
        size = (size + 511) & ~511u;
        if (size > MAX_BUF)
            size = MAX_BUF;
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        buf = static_cast<u8*>(scsi_malloc(size));
        spin_unlock_irqrestore(&io_request_lock, flags);
        if (!buf)
            return -12;
        memset(buf, 0, size);
    }
    unsigned cmdlen = scsi_command_size[(opcode >> 5) & 7];
    u8 cmd[12] = {};
    if (cmdlen + inlen > MAX_BUF || copy_from_user(cmd, p + 8, cmdlen) ||
        (inlen && copy_from_user(buf, p + 8 + cmdlen, inlen))) {
        if (buf) {
            unsigned long flags;
            spin_lock_irqsave(&io_request_lock, flags);
            scsi_free(buf, size);
            spin_unlock_irqrestore(&io_request_lock, flags);
        }
        return -14;
    }
    cmd[1] = u8((cmd[1] & 0x1f) | d->lun << 5);
    int timeout = NORMAL_TIMEOUT, retries = MAX_RETRIES;
    switch (opcode) {
    case FORMAT_UNIT:
        timeout = FORMAT_UNIT_TIMEOUT;
        retries = 1;
        break;
    case START_STOP:
        timeout = START_STOP_TIMEOUT;
        break;
    case MOVE_MEDIUM:
    case READ_ELEMENT_STATUS:
        timeout = MOVE_MEDIUM_TIMEOUT;
        break;
    }

    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    c->cmd_len = 0;
    send_and_wait(c, cmd, buf, size, timeout, retries, flags);
    spin_unlock_irqrestore(&io_request_lock, flags);

    // The answer goes back where the command bytes were: the sense on a
    // failure, else the output data. Copying to user memory may sleep, so
    // it happens outside the lock.
    int result = c->result;
    unsigned long left = result ? copy_to_user(p + 8, c->sense_buffer, sizeof(c->sense_buffer))
                                : (outlen ? copy_to_user(p + 8, buf, outlen) : 0);

    spin_lock_irqsave(&io_request_lock, flags);
    wake_up(&d->device_wait);
    scsi_release_command(c);
    if (buf)
        scsi_free(buf, size);
    if (d->request_fn)
        d->request_fn();
    spin_unlock_irqrestore(&io_request_lock, flags);
    return left ? -14 : result;
}

int scsi_ioctl(Scsi_Device* d, int cmd, void* arg)
{
    if (!d)
        return -6;
    if (!scsi_block_when_processing_errors(d))
        return -19;
    switch (cmd) {
    case SCSI_IOCTL_SEND_COMMAND:
        if (!capable(CAP_SYS_ADMIN))
            return -13;
        return scsi_ioctl_send_command(d, arg);
    case SCSI_IOCTL_TEST_UNIT_READY:
        return fixed(d, TEST_UNIT_READY, 0, NORMAL_TIMEOUT);
    case SCSI_IOCTL_START_UNIT:
        return fixed(d, START_STOP, 1, START_STOP_TIMEOUT);
    case SCSI_IOCTL_STOP_UNIT:
        return fixed(d, START_STOP, 0, START_STOP_TIMEOUT);
    case SCSI_IOCTL_DOORLOCK:
    case SCSI_IOCTL_DOORUNLOCK:
        if (!d->removable || !d->lockable)
            return 0;
        return fixed(d, ALLOW_MEDIUM_REMOVAL, cmd == SCSI_IOCTL_DOORLOCK, NORMAL_TIMEOUT);
    case SCSI_IOCTL_GET_IDLUN: {
        proc_entry* dir = d->host->hostt->proc_dir;
        unsigned words[2] = {
            d->id | unsigned(d->lun) << 8 | unsigned(d->channel) << 16 |
                unsigned((dir ? dir->low_ino : 0) & 0xff) << 24,
            d->host->unique_id};
        return copy_to_user(arg, words, sizeof(words)) ? -14 : 0;
    }
    case SCSI_IOCTL_TAGGED_ENABLE:
    case SCSI_IOCTL_TAGGED_DISABLE:
        if (!capable(CAP_SYS_ADMIN))
            return -13;
        if (!d->tagged_supported)
            return -22;
        d->tagged_queue = cmd == SCSI_IOCTL_TAGGED_ENABLE;
        d->current_tag = cmd == SCSI_IOCTL_TAGGED_ENABLE;
        return 0;
    case SCSI_IOCTL_PROBE_HOST:
        return ioctl_probe(d->host, arg);
    case SCSI_IOCTL_GET_BUS_NUMBER: {
        unsigned n = d->host->host_no;
        return copy_to_user(arg, &n, sizeof(n)) ? -14 : 0;
    }
    default:
        if (d->host->hostt->ioctl)
            return d->host->hostt->ioctl(d, cmd, arg);
        return -22;
    }
}

int kernel_scsi_ioctl(Scsi_Device* d, int cmd, void* arg)
{
    unsigned long saved = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int r = scsi_ioctl(d, cmd, arg);
    set_fs(saved);
    return r;
}
