// A software SCSI adapter of the test image: its units live in RAM, its
// queuecommand only queues, and a kernel thread completes the commands, as
// an interrupt handler would. Knobs (also written through its /proc/scsi
// file) make it refuse commands, drop them or answer BUSY, Queue Full or
// CHECK CONDITION; self-checks report commands whose length or LUN bits
// are wrong or that carry more segments than the adapter allows. Linked
// into the self-test image, and built alone as the loadable module
// scsi_soft for the installation image.
#include "scsi_soft.h"
#include <vemox/fork.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/semaphore.h>
#include <asm/spinlock.h>
#include <vemox/proc_fs.h>
#include <uapi/errno.h>
#include <uapi/mode.h>
#include <asm/page.h>
#include <asm/system.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace scsi_soft {

namespace {

struct unit {
    u8 type;
    bool removable;
    const char* vendor;
    const char* model;
    u8 luns;  // bit n: LUN n answers
};
// Target ids 0 to 4; others do not answer.
const unit units[] = {
    {TYPE_DISK, false, "VEMOX", "SOFT DISK", 0x01},
    {TYPE_DISK, false, "TOSHIBA", "CDROM XM-3401TA", 0x01},  // listed as a CD-ROM drive
    {TYPE_PRINTER, false, "VEMOX", "SOFT PRINTER", 0x01},
    {TYPE_DISK, false, "DGC", "RAID", 0x0d},  // listed as sparse: LUN 1 is missing
    {TYPE_DISK, false, "VEMOX", "SOFT ARRAY", 0xff},
};
constexpr int NUNITS = 5;

}  // namespace

u8 disk[DISK_SECTORS * 512];
Scsi_Host* registered_host;

// Knobs and what the adapter saw.
int refuse_next;
int queue_full_next;
int drop_next;
int self_check_errors;
int commands_seen;
// Block length of the CD-ROM unit (target 1); 0: it answers as a disk of
// 512-byte blocks.
unsigned rom_block;
// Recovery: what each of abort, device, bus and host reset answers, and
// how often each was called; test unit ready answers that report a unit
// that is there but not ready.
int eh_answer[4];
int eh_calls[4];
int not_ready_turs;
// One-shot answers: BUSY, a host byte, CHECK CONDITION with a sense key,
// ASC and failing LBA, and a UNIT ATTENTION.
int busy_next;
int host_byte_next;
int check_next;
u8 check_key, check_asc;
u32 check_lba;
int unit_attention_next;
// The old-style slots: the abort's answer, and the calls of each. A reset
// hands every dropped command back with DID_RESET.
int old_abort_answer;
int old_abort_calls, old_reset_calls;
Scsi_Cmnd* dropped;
Scsi_Cmnd* reset_list;

namespace {

Scsi_Cmnd* work_head;

semaphore work_sem = MUTEX_LOCKED;
semaphore worker_exit = MUTEX_LOCKED;
bool worker_stop;

void self_check(Scsi_Cmnd* c)
{
    if (c->cmd_len != scsi_command_size[(c->cmnd[0] >> 5) & 7]) {
        printk(KERN_ERR "scsi soft adapter: self-check: cmd_len %d for opcode 0x%02x\n",
               c->cmd_len, c->cmnd[0]);
        self_check_errors++;
    }
    if ((c->cmnd[1] >> 5) != c->lun) {
        printk(KERN_ERR "scsi soft adapter: self-check: LUN bits %d for LUN %d\n",
               c->cmnd[1] >> 5, c->lun);
        self_check_errors++;
    }
    if (c->use_sg > c->host->sg_limit) {
        printk(KERN_ERR "scsi soft adapter: self-check: use_sg %d over %d\n", c->use_sg,
               c->host->sg_limit);
        self_check_errors++;
    }
    if (c->host->isa_dma_only && !c->use_sg && c->request_buffer &&
        __pa(reinterpret_cast<unsigned long>(c->request_buffer)) + c->request_bufflen > 0x1000000) {
        printk(KERN_ERR "scsi soft adapter: self-check: data at %p above 16 MB\n",
               c->request_buffer);
        self_check_errors++;
    }
}

void check_condition(Scsi_Cmnd* c, int key, int asc)
{
    c->result = CHECK_CONDITION << 1;
    memset(c->sense_buffer, 0, 16);
    c->sense_buffer[0] = 0x70;
    c->sense_buffer[2] = u8(key);
    c->sense_buffer[7] = 10;
    c->sense_buffer[12] = u8(asc);
}

// Answers one command into c->result.
void answer(Scsi_Cmnd* c)
{
    commands_seen++;
    self_check(c);
    c->result = 0;
    if (c->target >= NUNITS || c->channel) {
        c->result = DID_NO_CONNECT << 16;
        return;
    }
    if (queue_full_next > 0) {
        queue_full_next--;
        c->result = QUEUE_FULL << 1;
        return;
    }
    if (busy_next > 0) {
        busy_next--;
        c->result = BUSY << 1;
        return;
    }
    if (host_byte_next) {
        c->result = host_byte_next << 16;
        host_byte_next = 0;
        return;
    }
    if (unit_attention_next > 0) {
        unit_attention_next--;
        check_condition(c, UNIT_ATTENTION, 0x28);
        return;
    }
    if (check_next > 0 && c->cmnd[0] != REQUEST_SENSE) {
        check_next--;
        check_condition(c, check_key, check_asc);
        c->sense_buffer[0] = 0xf0;  // the information field holds the LBA
        c->sense_buffer[3] = u8(check_lba >> 24);
        c->sense_buffer[4] = u8(check_lba >> 16);
        c->sense_buffer[5] = u8(check_lba >> 8);
        c->sense_buffer[6] = u8(check_lba);
        return;
    }
    const unit& u = units[c->target];
    u8* buf = static_cast<u8*>(c->request_buffer);
    bool lun0 = (u.luns >> c->lun) & 1;
    switch (c->cmnd[0]) {
    case TEST_UNIT_READY:
        if (!lun0)
            check_condition(c, ILLEGAL_REQUEST, 0x25);
        else if (not_ready_turs > 0) {
            not_ready_turs--;
            check_condition(c, HARDWARE_ERROR, 0x44);
        }
        return;
    case REQUEST_SENSE: {
        const u8 none[18] = {0x70, 0, NO_SENSE, 0, 0, 0, 0, 10};
        memcpy(buf, none, c->request_bufflen < 18 ? c->request_bufflen : 18);
        return;
    }
    case INQUIRY: {
        unsigned n = c->request_bufflen < 36 ? c->request_bufflen : 36;
        u8 a[36];
        memset(a, ' ', sizeof(a));
        a[0] = lun0 ? u.type : 0x7f;
        a[1] = u.removable ? 0x80 : 0;
        a[2] = 2;
        a[3] = 2;
        a[4] = 31;
        a[5] = a[6] = a[7] = 0;
        memcpy(a + 8, u.vendor, strlen(u.vendor));
        memcpy(a + 16, u.model, strlen(u.model));
        memcpy(a + 32, "0001", 4);
        memcpy(buf, a, n);
        return;
    }
    case 0x25: {  // read capacity
        u32 bs = c->target == 1 && rom_block ? rom_block : 512;
        u32 last = DISK_SECTORS * 512 / bs - 1;
        const u8 cap[8] = {u8(last >> 24), u8(last >> 16), u8(last >> 8), u8(last),
                           u8(bs >> 24),   u8(bs >> 16),   u8(bs >> 8),   u8(bs)};
        memcpy(buf, cap, 8);
        return;
    }
    case 0x28: {  // read (10)
        u32 bs = c->target == 1 && rom_block ? rom_block : 512;
        u32 lba = u32(c->cmnd[2]) << 24 | u32(c->cmnd[3]) << 16 | u32(c->cmnd[4]) << 8 | c->cmnd[5];
        u32 count = u32(c->cmnd[7]) << 8 | c->cmnd[8];
        if ((lba + count) * bs > DISK_SECTORS * 512 || count * bs > c->request_bufflen) {
            check_condition(c, ILLEGAL_REQUEST, 0x21);
            return;
        }
        if (c->use_sg) {
            // Disk reads come as scatter-gather lists.
            const u8* from = disk + lba * bs;
            sg_segment* sgl = static_cast<sg_segment*>(c->request_buffer);
            for (int i = 0; i < c->use_sg; from += sgl[i].length, i++)
                memcpy(sgl[i].address, from, sgl[i].length);
            return;
        }
        memcpy(buf, disk + lba * bs, count * bs);
        return;
    }
    default:
        check_condition(c, ILLEGAL_REQUEST, 0x20);
        return;
    }
}

// Completes what queuecommand queued, in queue order, as an interrupt
// handler would: under io_request_lock.
int worker(void*)
{
    daemonize();
    strcpy(current->comm, "scsi_soft");
    for (;;) {
        down(&work_sem);
        unsigned long flags;
        spin_lock_irqsave(&io_request_lock, flags);
        if (worker_stop) {
            spin_unlock_irqrestore(&io_request_lock, flags);
            break;
        }
        while (Scsi_Cmnd* c = work_head) {
            work_head = c->host_scribble ? static_cast<Scsi_Cmnd*>(c->host_scribble) : nullptr;
            c->host_scribble = nullptr;
            answer(c);
            c->scsi_done(c);
        }
        while (Scsi_Cmnd* c = reset_list) {
            reset_list = static_cast<Scsi_Cmnd*>(c->host_scribble);
            c->host_scribble = nullptr;
            c->result = DID_RESET << 16;
            c->scsi_done(c);
        }
        spin_unlock_irqrestore(&io_request_lock, flags);
    }
    // Built as a module, this code is freed as soon as stop_worker's down()
    // returns, while the thread still has its last instructions here to
    // run. So it leaves holding the big kernel lock, which the exit path
    // keeps until the task is gone: the unloading call holds that lock too
    // and gets it back from its down() only then. (Taken as lock_kernel
    // does: a module reaches only the lock itself. On one processor
    // nothing else runs before the thread exits.)
#if CONFIG_SMP
    if (!++current->lock_depth)
        spin_lock(&kernel_flag);
#else
    ++current->lock_depth;
#endif
    up(&worker_exit);
    return 0;
}

}  // namespace

int soft_queuecommand(Scsi_Cmnd* c, void (*done)(Scsi_Cmnd*))
{
    if (refuse_next > 0) {
        refuse_next--;
        return 1;
    }
    if (drop_next > 0) {  // taken and never answered
        drop_next--;
        c->scsi_done = done;
        dropped = c;
        return 0;
    }
    c->scsi_done = done;
    c->host_scribble = nullptr;
    Scsi_Cmnd** p = &work_head;
    while (*p)
        p = reinterpret_cast<Scsi_Cmnd**>(&(*p)->host_scribble);
    *p = c;
    up(&work_sem);
    return 0;
}

int soft_command(Scsi_Cmnd* c)
{
    answer(c);
    return c->result;
}

int soft_detect(Scsi_Host_Driver* t)
{
    // Runs with io_request_lock held and interrupts off: nothing here sleeps.
    registered_host = scsi_register(t, 0);
    return registered_host ? 1 : 0;
}

const char* soft_info(Scsi_Host*) { return "software adapter of the test image"; }

// The adapter's /proc/scsi file: reading shows the knobs, writing sets
// one, "name value..." per write:
//   drop N, refuse N, busy N, queuefull N, unitattention N, notready N,
//   host BYTE, check KEY ASC LBA [N] (once or N times),
//   eh abort|device|bus|host ANSWER.
struct knob {
    const char* name;
    int* value;
};
const knob counters[] = {
    {"drop", &drop_next},           {"refuse", &refuse_next},
    {"busy", &busy_next},           {"queuefull", &queue_full_next},
    {"unitattention", &unit_attention_next}, {"notready", &not_ready_turs},
    {"host", &host_byte_next},
};
const char* const eh_names[4] = {"abort", "device", "bus", "host"};

// The next number of text at *p, skipping blanks; false when none.
bool next_number(char*& p, char* end, unsigned long& v)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    if (p >= end || *p < '0' || *p > '9')
        return false;
    v = simple_strtoul(p, &p, 0);
    return p <= end;
}

int soft_knob_write(const char* text, int length)
{
    char buffer[64];
    if (length <= 0 || length >= int(sizeof(buffer)))
        return -EINVAL;
    memcpy(buffer, text, size_t(length));
    char* end = buffer + length;
    while (end > buffer && (end[-1] == '\n' || end[-1] == ' '))
        end--;
    *end = 0;
    unsigned long a, b, c, times = 1;
    for (const knob& k : counters) {
        size_t n = strlen(k.name);
        if (!strncmp(buffer, k.name, n) && (buffer[n] == ' ' || buffer[n] == '\t')) {
            char* p = buffer + n;
            if (!next_number(p, end, a) || p != end)
                return -EINVAL;
            *k.value = int(a);
            return length;
        }
    }
    if (!strncmp(buffer, "check ", 6)) {
        char* p = buffer + 6;
        if (!next_number(p, end, a) || !next_number(p, end, b) || !next_number(p, end, c) ||
            (p != end && !next_number(p, end, times)) || p != end || a > 15 || b > 255)
            return -EINVAL;
        check_key = u8(a);
        check_asc = u8(b);
        check_lba = u32(c);
        check_next = int(times);
        return length;
    }
    if (!strncmp(buffer, "eh ", 3)) {
        for (int i = 0; i < 4; i++) {
            size_t n = strlen(eh_names[i]);
            if (strncmp(buffer + 3, eh_names[i], n) || buffer[3 + n] != ' ')
                continue;
            char* p = buffer + 3 + n;
            if (!next_number(p, end, a) || p != end)
                return -EINVAL;
            eh_answer[i] = int(a);
            return length;
        }
    }
    return -EINVAL;
}

int soft_proc_info(char* buffer, char** start, off_t offset, int length, int, int write)
{
    if (write)
        return soft_knob_write(buffer, length);
    int len = sprintf(buffer, "%s\n", "software adapter of the test image");
    for (const knob& k : counters)
        len += sprintf(buffer + len, "%s %d\n", k.name, *k.value);
    len += sprintf(buffer + len, "check %d %d %u %d\n", check_key, check_asc, check_lba,
                   check_next);
    for (int i = 0; i < 4; i++)
        len += sprintf(buffer + len, "eh %s 0x%x\n", eh_names[i], eh_answer[i]);
    if (offset >= len)
        return 0;
    *start = buffer + offset;
    return len - int(offset) < length ? len - int(offset) : length;
}

// The recovery slots: a dropped command is never queued, so there is
// nothing to take back; the answers are the knobs'.
int eh_slot(int which)
{
    eh_calls[which]++;
    return eh_answer[which];
}
int soft_abort(Scsi_Cmnd*) { return eh_slot(EH_ABORT); }
int soft_device_reset(Scsi_Cmnd*) { return eh_slot(EH_DEVICE); }
int soft_bus_reset(Scsi_Cmnd*) { return eh_slot(EH_BUS); }
int soft_host_reset(Scsi_Cmnd*) { return eh_slot(EH_HOST); }

// /proc/scsi/scsi_soft, which holds one knob file per host.
constexpr unsigned short PROC_SCSI_SOFT = 300;
proc_entry soft_proc_dir = {
    .low_ino = PROC_SCSI_SOFT, .namelen = 9, .name = "scsi_soft", .mode = S_IFDIR | 0555, .nlink = 2,
};

Scsi_Host_Driver soft_template = {
    .proc_dir = &soft_proc_dir,
    .proc_info = soft_proc_info,
    .name = "scsi_soft",
    .detect = soft_detect,
    .info = soft_info,
    .command = soft_command,
    .queuecommand = soft_queuecommand,
    .eh_abort = soft_abort,
    .eh_device_reset = soft_device_reset,
    .eh_bus_reset = soft_bus_reset,
    .eh_host_reset = soft_host_reset,
    .queue_limit = 4,
    .own_id = 7,
    .sg_limit = 16,
    .cmds_per_lun = 2,
    .new_error_handling = 1,
};

int soft_old_abort(Scsi_Cmnd*)
{
    old_abort_calls++;
    return old_abort_answer;
}
int soft_old_reset(Scsi_Cmnd*, unsigned)
{
    old_reset_calls++;
    if (dropped) {
        dropped->host_scribble = reset_list;
        reset_list = dropped;
        dropped = nullptr;
        up(&work_sem);
    }
    return SCSI_RESET_SUCCESS | SCSI_RESET_BUS_RESET;
}

// The same adapter registered the old way: no error-handler thread, its
// completions judged by the old path.
Scsi_Host_Driver old_template = {
    .name = "scsi_soft_old",
    .detect = soft_detect,
    .info = soft_info,
    .command = soft_command,
    .queuecommand = soft_queuecommand,
    .old_abort = soft_old_abort,
    .old_reset = soft_old_reset,
    .queue_limit = 4,
    .own_id = 7,
    .sg_limit = 16,
    .cmds_per_lun = 2,
};

Scsi_Host_Driver sync_template = {
    .name = "scsi_soft_sync",
    .detect = soft_detect,
    .command = soft_command,
    .queue_limit = 0,
    .own_id = 7,
    .cmds_per_lun = 1,
    .new_error_handling = 1,
};

void reset_knobs()
{
    refuse_next = queue_full_next = drop_next = not_ready_turs = 0;
    busy_next = host_byte_next = check_next = unit_attention_next = 0;
    old_abort_answer = SCSI_ABORT_SNOOZE;
    old_abort_calls = old_reset_calls = 0;
    dropped = reset_list = nullptr;
    for (int i = 0; i < 4; i++) {
        eh_answer[i] = FAILED;
        eh_calls[i] = 0;
    }
    self_check_errors = 0;
}

void start_worker()
{
    work_head = nullptr;
    worker_stop = false;
    kernel_thread(worker, nullptr, 0);
}

void stop_worker()
{
    worker_stop = true;
    up(&work_sem);
    down(&worker_exit);
}

}  // namespace scsi_soft
