// Self-tests of the SCSI mid layer with a software adapter of the test
// image: its units live in RAM, its queuecommand only queues, and a kernel
// thread completes the commands, as an interrupt handler would. Knobs make
// it refuse commands or answer Queue Full; self-checks report commands
// whose length or LUN bits are wrong or that carry more segments than the
// adapter allows. A small upper driver takes every unit so that the units
// get command blocks.
//
// Every test registers the adapter and unregisters it again, so that the
// rest of the image sees no SCSI host.
#include "selftest.h"
#include <vemox/scsi.h>
#include <vemox/fork.h>
#include <vemox/init_entries.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/semaphore.h>
#include <asm/page.h>
#include <asm/system.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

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
constexpr int DISK_SECTORS = 64;
u8 disk[DISK_SECTORS * 512];

// Knobs and what the adapter saw.
int refuse_next;
int queue_full_next;
int drop_next;
int self_check_errors;
int commands_seen;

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
    const unit& u = units[c->target];
    u8* buf = static_cast<u8*>(c->request_buffer);
    bool lun0 = (u.luns >> c->lun) & 1;
    switch (c->cmnd[0]) {
    case TEST_UNIT_READY:
        if (!lun0)
            check_condition(c, ILLEGAL_REQUEST, 0x25);
        return;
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
        u32 last = DISK_SECTORS - 1;
        const u8 cap[8] = {u8(last >> 24), u8(last >> 16), u8(last >> 8), u8(last), 0, 0, 2, 0};
        memcpy(buf, cap, 8);
        return;
    }
    case 0x28: {  // read (10)
        u32 lba = u32(c->cmnd[2]) << 24 | u32(c->cmnd[3]) << 16 | u32(c->cmnd[4]) << 8 | c->cmnd[5];
        u32 count = u32(c->cmnd[7]) << 8 | c->cmnd[8];
        if (lba + count > DISK_SECTORS || count * 512 > c->request_bufflen) {
            check_condition(c, ILLEGAL_REQUEST, 0x21);
            return;
        }
        memcpy(buf, disk + lba * 512, count * 512);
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
        spin_unlock_irqrestore(&io_request_lock, flags);
    }
    up(&worker_exit);
    return 0;
}

int soft_queuecommand(Scsi_Cmnd* c, void (*done)(Scsi_Cmnd*))
{
    if (refuse_next > 0) {
        refuse_next--;
        return 1;
    }
    if (drop_next > 0) {  // taken and never answered
        drop_next--;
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
    return scsi_register(t, 0) ? 1 : 0;
}

const char* soft_info(Scsi_Host*) { return "software adapter of the test image"; }

Scsi_Host_Driver soft_template = {
    .name = "scsi_soft",
    .detect = soft_detect,
    .info = soft_info,
    .command = soft_command,
    .queuecommand = soft_queuecommand,
    .queue_limit = 4,
    .own_id = 7,
    .sg_limit = 16,
    .cmds_per_lun = 2,
    .new_error_handling = 1,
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

// The test upper driver: takes every unit.
int upper_attached;
int upper_detect(Scsi_Device*) { return 1; }
int upper_attach(Scsi_Device*)
{
    upper_attached++;
    return 0;
}
void upper_detach(Scsi_Device* d)
{
    d->attached--;
    upper_attached--;
}
Scsi_Upper_Driver test_upper = {
    .name = "test",
    .tag = "t",
    .scsi_type = 0xff,
    .detect = upper_detect,
    .attach = upper_attach,
    .detach = upper_detach,
};

Scsi_Host* host_of(Scsi_Host_Driver* t)
{
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->hostt == t)
            return h;
    return nullptr;
}

Scsi_Device* unit_at(Scsi_Host* h, int id, int lun = 0)
{
    for (Scsi_Device* d = h ? h->devices : nullptr; d; d = d->next)
        if (d->id == id && d->lun == lun)
            return d;
    return nullptr;
}

int luns_of(Scsi_Host* h, int id)
{
    int mask = 0;
    for (Scsi_Device* d = h ? h->devices : nullptr; d; d = d->next)
        if (d->id == id)
            mask |= 1 << d->lun;
    return mask;
}

// A write to /proc/scsi/scsi, as the file system hands it over.
int proc_write(const char* text)
{
    static char buf[128];
    strcpy(buf, text);
    return dispatch_scsi_info(256, buf, nullptr, 0, int(strlen(text)), 1);
}

int start(Scsi_Host_Driver* t)
{
    refuse_next = queue_full_next = drop_next = 0;
    self_check_errors = 0;
    work_head = nullptr;
    worker_stop = false;
    kernel_thread(worker, nullptr, 0);
    if (scsi_register_module(MODULE_SCSI_HA, t) != 0)
        return 1;
    return scsi_register_module(MODULE_SCSI_DEV, &test_upper) != 0;
}

int stop(Scsi_Host_Driver* t)
{
    int failures = 0;
    scsi_unregister_module(MODULE_SCSI_DEV, &test_upper);
    scsi_unregister_module(MODULE_SCSI_HA, t);
    failures += CHECK(host_of(t) == nullptr);
    failures += CHECK(scsi_hosts == nullptr);
    failures += CHECK(dma_sectors == 0);
    worker_stop = true;
    up(&work_sem);
    down(&worker_exit);
    return failures;
}

// One command from process context, waited for.
semaphore cmd_done;
Scsi_Cmnd* last_done;
void note_done(Scsi_Cmnd* c)
{
    last_done = c;
    up(&cmd_done);
}

const u8 TUR[12] = {TEST_UNIT_READY};

}  // namespace

SELFTEST(scsi_soft_adapter_registers_and_scans)
{
    int failures = start(&soft_template);
    Scsi_Host* h = host_of(&soft_template);
    // The other self-tests registered and unregistered the adapter before:
    // their host numbers were given back.
    failures += CHECK(h && h->host_no == 0);
    Scsi_Device* disk0 = unit_at(h, 0);
    Scsi_Device* rom = unit_at(h, 1);
    Scsi_Device* printer = unit_at(h, 2);
    failures += CHECK(disk0 && disk0->type == TYPE_DISK && disk0->writeable && disk0->has_cmdblocks);
    failures += CHECK(rom && rom->type == TYPE_ROM && rom->removable && !rom->writeable);
    failures += CHECK(printer && printer->type == TYPE_PRINTER && !printer->writeable);
    failures += CHECK(unit_at(h, 5) == nullptr && unit_at(h, 7) == nullptr);
    failures += CHECK(upper_attached == 7);
    failures += CHECK(dma_sectors >= 16);

    static char page[4096];
    char* start_p = nullptr;
    int n = scsi_proc_info(page, &start_p, 0, 3072, 0, 0);
    failures += CHECK(n > 0 && start_p);
    if (n > 0 && start_p) {
        start_p[n] = 0;
        failures += CHECK(strstr(start_p, "Vendor: TOSHIBA  Model: CDROM XM-3401TA  Rev: 0001\n"
                                          "  Type:   CD-ROM           ") != nullptr);
        failures += CHECK(strstr(start_p, "Id: 02 Lun: 00\n") != nullptr);
    }
    // The host file names the adapter.
    n = dispatch_scsi_info(h ? h->host_no + 321 : 0, page, &start_p, 0, 3072, 0);
    failures += CHECK(n > 0 && !strncmp(start_p, "software adapter of the test image\n", size_t(n)));

    // A block in use keeps the adapter registered.
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = disk0 ? scsi_allocate_device(nullptr, disk0, 1) : nullptr;
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(c != nullptr);
    scsi_unregister_module(MODULE_SCSI_HA, &soft_template);
    failures += CHECK(host_of(&soft_template) == h);
    failures += CHECK(disk0 && !disk0->online);
    if (c) {
        spin_lock_irq(&io_request_lock);
        scsi_release_command(c);
        spin_unlock_irq(&io_request_lock);
    }
    for (Scsi_Device* d = h ? h->devices : nullptr; d; d = d->next)
        d->online = 1;
    failures += CHECK(self_check_errors == 0);
    failures += stop(&soft_template);
    return failures;
}

SELFTEST(scsi_commands_complete_park_and_drain)
{
    int failures = start(&soft_template);
    Scsi_Host* h = host_of(&soft_template);
    Scsi_Device* d = unit_at(h, 0);
    Scsi_Device* d2 = unit_at(h, 2);
    if (!d || !d2)
        return failures + 1 + stop(&soft_template);
    sema_init(&cmd_done, 0);

    // A read goes through the adapter's thread and the bottom half.
    for (int i = 0; i < DISK_SECTORS * 512; i++)
        disk[i] = u8(i * 7);
    static u8 buf[1024];
    const u8 read10[12] = {0x28, 0, 0, 0, 0, 2, 0, 0, 2, 0};
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    scsi_do_cmd(c, read10, buf, sizeof(buf), note_done, 100, 3);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(last_done == c && c->result == 0 && c->state == CMD_FINISHED);
    failures += CHECK(!memcmp(buf, disk + 1024, sizeof(buf)));

    // Queue Full parks the command; the next finish on the host drains it.
    // A block used again keeps its command length unless it is cleared.
    c->cmd_len = 0;
    queue_full_next = 1;
    spin_lock_irq(&io_request_lock);
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    spin_unlock_irq(&io_request_lock);
    // The adapter's thread and the bottom half run on their own time.
    for (unsigned long until = jiffies + 2 * HZ; c->state != CMD_ML_QUEUE && long(jiffies - until) < 0;)
        schedule();
    failures += CHECK(c->state == CMD_ML_QUEUE && h->pending == c);
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* other = scsi_allocate_device(nullptr, d2, 1);
    scsi_do_cmd(other, TUR, nullptr, 0, note_done, 100, 3);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    down(&cmd_done);
    failures += CHECK(h->pending == nullptr);
    failures += CHECK(c->state == CMD_FINISHED && other->state == CMD_FINISHED);

    // A refusal parks the command and blocks the host; a finish drains it.
    spin_lock_irq(&io_request_lock);
    scsi_do_cmd(other, TUR, nullptr, 0, note_done, 100, 3);  // stays out for a moment
    refuse_next = 1;
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    bool parked = c->state == CMD_ML_QUEUE && h->host_blocked;
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(parked);
    down(&cmd_done);
    down(&cmd_done);
    failures += CHECK(h->pending == nullptr && !h->host_blocked);
    failures += CHECK(c->state == CMD_FINISHED && other->state == CMD_FINISHED);

    spin_lock_irq(&io_request_lock);
    scsi_release_command(c);
    scsi_release_command(other);
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(self_check_errors == 0);
    failures += stop(&soft_template);
    return failures;
}

SELFTEST(scsi_settle_delay_and_single_lun)
{
    int failures = start(&soft_template);
    Scsi_Host* h = host_of(&soft_template);
    Scsi_Device* d = unit_at(h, 0);
    if (!d)
        return failures + 1 + stop(&soft_template);
    sema_init(&cmd_done, 0);

    // A command within the settle time after a reset waits it out; the
    // next does not.
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    h->resetting = 1;
    h->last_reset = jiffies - 2 * HZ + 10;
    unsigned long before = jiffies;
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    unsigned long waited = jiffies - before;
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    // 100 ms of delay loop, whose calibration is right only under a fixed
    // instruction clock.
    if (waited < 9)
        printk("scsi selftest: the settle delay took %lu ticks\n", waited);
    if (selftest_exact_clock())
        failures += CHECK(waited >= 9);
    failures += CHECK(h->resetting == 0);
    spin_lock_irq(&io_request_lock);
    before = jiffies;
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    waited = jiffies - before;
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(waited <= 1);

    // One command at a time on a single-LUN unit, whatever its depth.
    d->single_lun = 1;
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* second = scsi_request_queueable(nullptr, d);
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(second == nullptr);
    spin_lock_irq(&io_request_lock);
    scsi_release_command(c);
    second = scsi_request_queueable(nullptr, d);
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(second != nullptr);
    d->single_lun = 0;
    if (second) {
        spin_lock_irq(&io_request_lock);
        scsi_release_command(second);
        spin_unlock_irq(&io_request_lock);
    }
    failures += CHECK(self_check_errors == 0);
    failures += stop(&soft_template);
    return failures;
}

SELFTEST(scsi_without_queue_limit_completes_inside_do_cmd)
{
    int failures = start(&sync_template);
    Scsi_Host* h = host_of(&sync_template);
    Scsi_Device* d = unit_at(h, 0);
    if (!d)
        return failures + 1 + stop(&sync_template);
    sema_init(&cmd_done, 0);
    int seen = commands_seen;
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    bool answered = commands_seen == seen + 1 && c->state == CMD_BH_QUEUE;
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(answered);
    down(&cmd_done);
    spin_lock_irq(&io_request_lock);
    scsi_release_command(c);
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(self_check_errors == 0);
    failures += stop(&sync_template);
    return failures;
}

SELFTEST(scsi_lun_scan_and_single_devices)
{
    // With a LUN bound of 8 every LUN of a target is probed; a sparse unit
    // is probed past its missing LUN 1 whatever the bound.
    unsigned saved_luns = max_scsi_luns;
    max_scsi_luns = 8;
    int failures = start(&soft_template);
    max_scsi_luns = saved_luns;
    Scsi_Host* h = host_of(&soft_template);
    failures += CHECK(luns_of(h, 4) == 0xff);
    failures += CHECK(luns_of(h, 3) == 0x0d);
    failures += CHECK(luns_of(h, 0) == 0x01);

    failures += CHECK(proc_write("scsi remove-single-device 0 0 3 2") == 0);
    failures += CHECK(luns_of(h, 3) == 0x09);
    failures += CHECK(proc_write("scsi remove-single-device 0 0 3 2") == -19);
    failures += CHECK(proc_write("scsi add-single-device 1 0 3 2") == -6);
    const char add[] = "scsi add-single-device 0 0 3 2";
    failures += CHECK(proc_write(add) == int(sizeof(add) - 1));
    Scsi_Device* back = unit_at(h, 3, 2);
    failures += CHECK(back && back->has_cmdblocks && back->attached);
    failures += CHECK(proc_write(add) == -38);
    if (back) {
        back->access_count = 1;
        failures += CHECK(proc_write("scsi remove-single-device 0 0 3 2") == -16);
        back->access_count = 0;
    }
    failures += CHECK(proc_write("scsi log scan 5") == -22);
    failures += CHECK(((scsi_logging_level >> 6) & 7) == 5);
    scsi_logging_level = 0;
    failures += CHECK(self_check_errors == 0);
    failures += stop(&soft_template);
    return failures;
}

SELFTEST(scsi_timed_out_command_takes_its_unit_offline)
{
    // The command timer fires, the host's error-handler thread wakes once
    // every command at the adapter has failed, and recovery hands the
    // command back with DRIVER_TIMEOUT; its unit goes offline.
    int failures = start(&soft_template);
    Scsi_Host* h = host_of(&soft_template);
    Scsi_Device* d = unit_at(h, 0);
    if (!d)
        return failures + 1 + stop(&soft_template);
    failures += CHECK(h->eh_wait != nullptr && h->eh_task != nullptr);
    sema_init(&cmd_done, 0);
    drop_next = 1;
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 20, 1);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(last_done == c);
    failures += CHECK(driver_byte(c->result) & DRIVER_TIMEOUT);
    failures += CHECK(!d->online);
    failures += CHECK(!h->in_recovery && h->failed_count == 0 && h->busy_count == 0);

    // Later commands to the offline unit complete at once with the
    // adapter's result.
    spin_lock_irq(&io_request_lock);
    c->cmd_len = 0;
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 1);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(c->state == CMD_FINISHED);
    spin_lock_irq(&io_request_lock);
    scsi_release_command(c);
    spin_unlock_irq(&io_request_lock);
    d->online = 1;
    failures += CHECK(self_check_errors == 0);
    failures += stop(&soft_template);
    return failures;
}
