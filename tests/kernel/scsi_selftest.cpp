// Self-tests of the SCSI mid layer with the software adapter of the test
// image (scsi_soft.cpp). A small upper driver takes every unit so that the
// units get command blocks.
//
// Every test registers the adapter and unregisters it again, so that the
// rest of the image sees no SCSI host.
#include "selftest.h"
#include "scsi_soft.h"
#include <vemox/scsi.h>
#include <vemox/cdrom.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <uapi/errno.h>
#include <asm/semaphore.h>
#include <asm/smp.h>
#include <asm/page.h>
#include <asm/system.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace scsi_soft;

namespace {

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
    reset_knobs();
    start_worker();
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
    stop_worker();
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

// Registers t for a test and readies the wait for a command: its unit at
// target 0, or null when it has none; failures counts what failed (then t
// is unregistered again).
Scsi_Device* start_with_unit(Scsi_Host_Driver* t, int& failures)
{
    failures += start(t);
    Scsi_Device* d = unit_at(host_of(t), 0);
    if (!d)
        failures += 1 + stop(t);
    sema_init(&cmd_done, 0);
    return d;
}

// A command block given back, under the request lock as the mid layer
// wants it.
void release(Scsi_Cmnd* c)
{
    spin_lock_irq(&io_request_lock);
    scsi_release_command(c);
    spin_unlock_irq(&io_request_lock);
}

// The end of every test: the adapter's own checks found no fault, and it
// unregisters cleanly.
int finish(Scsi_Host_Driver* t) { return CHECK(self_check_errors == 0) + stop(t); }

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
    const char first_line[] = "software adapter of the test image\n";
    failures += CHECK(n > int(sizeof(first_line)) && !strncmp(start_p, first_line, sizeof(first_line) - 1));

    // A block in use keeps the adapter registered.
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = disk0 ? scsi_allocate_device(nullptr, disk0, 1) : nullptr;
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(c != nullptr);
    scsi_unregister_module(MODULE_SCSI_HA, &soft_template);
    failures += CHECK(host_of(&soft_template) == h);
    failures += CHECK(disk0 && !disk0->online);
    if (c)
        release(c);
    for (Scsi_Device* d = h ? h->devices : nullptr; d; d = d->next)
        d->online = 1;
    return failures + finish(&soft_template);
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
    // Nothing else may be in flight on the host then (the disk driver's own
    // reads of its new disks), or its finish drains the parked command early.
    for (unsigned long until = jiffies + 2 * HZ; h->busy_count && long(jiffies - until) < 0;)
        schedule();
    // A block used again keeps its command length unless it is cleared.
    c->cmd_len = 0;
    queue_full_next = 1;
    spin_lock_irq(&io_request_lock);
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    spin_unlock_irq(&io_request_lock);
    // The adapter's thread and the bottom half run on their own time.
    for (unsigned long until = jiffies + 2 * HZ; c->state != CMD_ML_QUEUE && long(jiffies - until) < 0;)
        schedule();
    // With other processors the parked command may already be on its way
    // again by the time this one looks; its state is checked on one.
    if (smp_num_cpus == 1)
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

    release(c);
    release(other);
    return failures + finish(&soft_template);
}

SELFTEST(scsi_settle_delay_and_single_lun)
{
    int failures = 0;
    Scsi_Device* d = start_with_unit(&soft_template, failures);
    if (!d)
        return failures;
    Scsi_Host* h = d->host;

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
    if (second)
        release(second);
    return failures + finish(&soft_template);
}

SELFTEST(scsi_without_queue_limit_completes_inside_do_cmd)
{
    int failures = 0;
    Scsi_Device* d = start_with_unit(&sync_template, failures);
    if (!d)
        return failures;
    int seen = commands_seen;
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 100, 3);
    bool answered = commands_seen == seen + 1 && c->state == CMD_BH_QUEUE;
    spin_unlock_irq(&io_request_lock);
    failures += CHECK(answered);
    down(&cmd_done);
    release(c);
    return failures + finish(&sync_template);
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
    return failures + finish(&soft_template);
}

// The recovery self-tests' time-outs and sleeps are real waits: they run
// where the clock is the instruction count (the SCSI guest test), so that
// every other boot of the test image stays quick.
namespace {
bool with_real_waits(const char* name)
{
    if (selftest_exact_clock())
        return true;
    printk("scsi selftest: %s skipped without the exact clock\n", name);
    return false;
}

// Registers the adapter for a recovery test: its unit at target 0, with
// the host's error-handler thread checked, or null when the test cannot
// run here (nothing counted) or has no unit.
Scsi_Device* start_recovery(const char* name, int& failures)
{
    if (!with_real_waits(name))
        return nullptr;
    Scsi_Device* d = start_with_unit(&soft_template, failures);
    if (d)
        failures += CHECK(d->host->eh_wait != nullptr && d->host->eh_task != nullptr);
    return d;
}
}  // namespace

SELFTEST(scsi_old_style_adapter)
{
    if (!with_real_waits("scsi_old_style_adapter"))
        return 0;
    int failures = 0;
    Scsi_Device* d = start_with_unit(&old_template, failures);
    if (!d)
        return failures;
    Scsi_Host* h = d->host;
    failures += CHECK(h->eh_wait == nullptr);

    // A read through the old completion path.
    static u8 buf[512];
    const u8 read10[12] = {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0};
    spin_lock_irq(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(nullptr, d, 1);
    scsi_do_cmd(c, read10, buf, sizeof(buf), note_done, 100, 3);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(c->result == 0 && !memcmp(buf, disk + 5 * 512, 512));

    // A dropped command: the abort is not done now, so the timer is armed
    // once more; at the next time-out the bus is reset, the adapter hands
    // the command back with DID_RESET, and it is sent again.
    drop_next = 1;
    c->cmd_len = 0;
    spin_lock_irq(&io_request_lock);
    scsi_do_cmd(c, read10, buf, sizeof(buf), note_done, 20, 3);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    failures += CHECK(c->result == 0 && old_abort_calls == 2 && old_reset_calls == 1);
    failures += CHECK(h->busy_count == 0);
    d->was_reset = d->expecting_cc_ua = 0;
    release(c);
    return failures + finish(&old_template);
}

SELFTEST(scsi_common_ioctls)
{
    int failures = start(&soft_template);
    Scsi_Host* h = host_of(&soft_template);
    Scsi_Device* disk0 = unit_at(h, 0);
    Scsi_Device* rom = unit_at(h, 1);
    Scsi_Device* raid = unit_at(h, 3);
    if (!disk0 || !rom || !raid)
        return failures + 1 + stop(&soft_template);

    unsigned words[2] = {};
    failures += CHECK(kernel_scsi_ioctl(raid, SCSI_IOCTL_GET_IDLUN, words) == 0);
    unsigned dir = soft_template.proc_dir ? soft_template.proc_dir->low_ino & 0xff : 0;
    failures += CHECK(words[0] == (3u | dir << 24) && words[1] == h->unique_id);
    failures += CHECK(kernel_scsi_ioctl(raid, SCSI_IOCTL_GET_BUS_NUMBER, words) == 0);
    failures += CHECK(words[0] == h->host_no);
    static char probe[64];
    *reinterpret_cast<unsigned*>(probe) = sizeof(probe);
    failures += CHECK(kernel_scsi_ioctl(disk0, SCSI_IOCTL_PROBE_HOST, probe) == 1);
    failures += CHECK(!strcmp(probe, "software adapter of the test image"));
    failures += CHECK(kernel_scsi_ioctl(disk0, SCSI_IOCTL_TEST_UNIT_READY, nullptr) == 0);
    failures += CHECK(kernel_scsi_ioctl(disk0, SCSI_IOCTL_TAGGED_ENABLE, nullptr) == -22);
    failures += CHECK(kernel_scsi_ioctl(disk0, 0x4242, nullptr) == -22);

    // A command from the caller: INQUIRY's answer replaces the command
    // bytes; a refused command leaves its sense there instead.
    static u8 rec[8 + 64];
    memset(rec, 0, sizeof(rec));
    const unsigned lens[2] = {0, 36};
    const u8 inquiry[6] = {INQUIRY, 0, 0, 0, 36, 0};
    memcpy(rec, lens, 8);
    memcpy(rec + 8, inquiry, 6);
    failures += CHECK(kernel_scsi_ioctl(raid, SCSI_IOCTL_SEND_COMMAND, rec) == 0);
    failures += CHECK(!memcmp(rec + 8 + 8, "DGC     RAID", 12));
    const u8 diagnostic[6] = {0x1d};
    memcpy(rec + 8, diagnostic, 6);
    int r = kernel_scsi_ioctl(raid, SCSI_IOCTL_SEND_COMMAND, rec);
    failures += CHECK(status_byte(r) == CHECK_CONDITION && rec[8] == 0x70 && rec[10] == ILLEGAL_REQUEST);
    const unsigned too_long[2] = {4097, 0};
    memcpy(rec, too_long, 8);
    failures += CHECK(kernel_scsi_ioctl(raid, SCSI_IOCTL_SEND_COMMAND, rec) == -22);
    failures += CHECK(kernel_scsi_ioctl(raid, SCSI_IOCTL_SEND_COMMAND, nullptr) == -22);

    // The door lock: nothing is sent to a fixed disk; a removable unit that
    // refuses it is not asked again.
    int seen = commands_seen;
    failures += CHECK(kernel_scsi_ioctl(disk0, SCSI_IOCTL_DOORLOCK, nullptr) == 0);
    failures += CHECK(commands_seen == seen && rom->lockable);
    failures += CHECK(kernel_scsi_ioctl(rom, SCSI_IOCTL_DOORLOCK, nullptr) != 0);
    failures += CHECK(commands_seen == seen + 1 && !rom->lockable);
    failures += CHECK(kernel_scsi_ioctl(rom, SCSI_IOCTL_DOORUNLOCK, nullptr) == 0);
    failures += CHECK(commands_seen == seen + 1);
    rom->lockable = 1;

    // No unit; an offline unit.
    failures += CHECK(kernel_scsi_ioctl(nullptr, SCSI_IOCTL_TEST_UNIT_READY, nullptr) == -6);
    disk0->online = 0;
    failures += CHECK(kernel_scsi_ioctl(disk0, SCSI_IOCTL_TEST_UNIT_READY, nullptr) == -19);
    disk0->online = 1;
    return failures + finish(&soft_template);
}

// A dropped command times out and the host's error-handler thread wakes
// once every command at the adapter has failed; answers[] say what each
// recovery step of the adapter answers. Returns the failures of the run.
int recover_dropped_command(Scsi_Host* h, Scsi_Device* d, Scsi_Cmnd*& c, const int answers[4])
{
    for (int i = 0; i < 4; i++) {
        eh_answer[i] = answers[i];
        eh_calls[i] = 0;
    }
    sema_init(&cmd_done, 0);
    drop_next = 1;
    spin_lock_irq(&io_request_lock);
    if (!c)
        c = scsi_allocate_device(nullptr, d, 1);
    c->cmd_len = 0;
    scsi_do_cmd(c, TUR, nullptr, 0, note_done, 20, 1);
    spin_unlock_irq(&io_request_lock);
    down(&cmd_done);
    int failures = CHECK(last_done == c);
    failures += CHECK(!h->in_recovery && h->failed_count == 0 && h->busy_count == 0);
    return failures;
}

SELFTEST(scsi_recovery_ladder)
{
    int failures = 0;
    Scsi_Device* d = start_recovery("scsi_recovery_ladder", failures);
    if (!d)
        return failures;
    Scsi_Host* h = d->host;
    scsi_logging_level = 2;  // the error field: the ladder's main steps
    Scsi_Cmnd* c = nullptr;

    // An abort that works: tested, sent again, and finished well.
    const int abort_works[4] = {SUCCESS, FAILED, FAILED, FAILED};
    failures += recover_dropped_command(h, d, c, abort_works);
    failures += CHECK(c->result == 0 && d->online);
    failures += CHECK(eh_calls[EH_ABORT] == 1 && eh_calls[EH_DEVICE] == 0 && eh_calls[EH_BUS] == 0);

    // The device reset is next; then a bus reset, after which the unit
    // answers but is not ready: it waits for the host reset, after which it
    // is ready. Each reset sleeps its settle time whatever its answer.
    const int host_reset_works[4] = {FAILED, FAILED, SUCCESS, SUCCESS};
    not_ready_turs = 1;
    unsigned long before = jiffies;
    failures += recover_dropped_command(h, d, c, host_reset_works);
    unsigned long took = jiffies - before;
    failures += CHECK(c->result == 0 && d->online);
    failures += CHECK(eh_calls[EH_ABORT] == 1 && eh_calls[EH_DEVICE] == 1);
    failures += CHECK(eh_calls[EH_BUS] == 1 && eh_calls[EH_HOST] == 1);
    failures += CHECK(took >= 1500 && not_ready_turs == 0);
    failures += CHECK(d->was_reset && d->expecting_cc_ua);
    d->was_reset = d->expecting_cc_ua = 0;

    // A unit with the soft-reset option keeps the resets waiting, a few
    // seconds at most each; then every step has failed and it goes offline.
    d->soft_reset = 1;
    const int nothing_works[4] = {FAILED, FAILED, SUCCESS, SUCCESS};
    before = jiffies;
    failures += recover_dropped_command(h, d, c, nothing_works);
    took = jiffies - before;
    failures += CHECK(eh_calls[EH_BUS] == 0 && eh_calls[EH_HOST] == 0);
    failures += CHECK(took >= 1000 && took < 3000);
    failures += CHECK(driver_byte(c->result) & DRIVER_TIMEOUT);
    failures += CHECK(!d->online);
    d->soft_reset = 0;
    d->online = 1;

    // The service upper drivers call: a bus reset that fails goes on to
    // the host reset.
    const int only_host[4] = {FAILED, FAILED, FAILED, SUCCESS};
    for (int i = 0; i < 4; i++) {
        eh_answer[i] = only_host[i];
        eh_calls[i] = 0;
    }
    failures += CHECK(scsi_reset_provider(d, SCSI_TRY_RESET_BUS) == SUCCESS);
    failures += CHECK(eh_calls[EH_DEVICE] == 0 && eh_calls[EH_BUS] == 1 && eh_calls[EH_HOST] == 1);
    failures += CHECK(scsi_reset_provider(d, 4) == FAILED);
    d->was_reset = d->expecting_cc_ua = 0;

    scsi_logging_level = 0;
    release(c);
    return failures + finish(&soft_template);
}

SELFTEST(scsi_timed_out_command_takes_its_unit_offline)
{
    // The command timer fires, the host's error-handler thread wakes once
    // every command at the adapter has failed, and recovery hands the
    // command back with DRIVER_TIMEOUT; its unit goes offline. Recovery
    // waits out the bus's settle time, so this too is a real wait.
    int failures = 0;
    Scsi_Device* d = start_recovery("scsi_timed_out_command_takes_its_unit_offline", failures);
    if (!d)
        return failures;
    Scsi_Host* h = d->host;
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
    release(c);
    d->online = 1;
    return failures + finish(&soft_template);
}

namespace {

// The CD-ROM driver takes the TOSHIBA unit as sr0; made a drive of
// 2048-byte sectors, it reads pieces of 512 bytes and 1 KB through the
// buffer cache, padded to whole drive sectors: through scatter-gather
// lists with pads on the adapter that has them, through a 2048-byte area
// on the one without.
int cdrom_reads(Scsi_Host_Driver* t)
{
    rom_block = 2048;
    int failures = start(t);
    Scsi_Host* h = host_of(t);
    Scsi_Device* rom = unit_at(h, 1);
    cdrom_device* cdi = nullptr;
    for (cdrom_device* p = topCdromPtr; p; p = p->next)
        if (!strcmp(p->name, "sr0"))
            cdi = p;
    failures += CHECK(rom && rom->attached >= 2 && cdi);
    if (!rom || !cdi) {
        rom_block = 0;
        return failures + stop(t);
    }
    // The unit refuses the capabilities page: no speed selection, and it
    // is not writeable.
    failures += CHECK((cdi->mask & CDC_SELECT_SPEED) && cdi->speed == 1 && !rom->writeable);
    for (int i = 0; i < DISK_SECTORS * 512; i++)
        disk[i] = u8(i * 13 + (i >> 9));

    kdev_t dev = cdi->dev;
    cdi->options |= CDO_USE_FFLAGS;
    inode* node = get_empty_inode();
    file filp = {};
    filp.f_mode = 1;
    filp.f_flags = O_NONBLOCK;
    node->i_rdev = dev;
    int err = blkdev_open(node, &filp);
    failures += CHECK(err == 0);
    // The open read the size: 16 sectors of 2 KB.
    failures += CHECK(blk_size[MAJOR(dev)] && blk_size[MAJOR(dev)][0] == 32);
    if (!err) {
        struct Read { int size; int block; };
        // Second kilobyte of sector 0 (front pad), first kilobyte of sector
        // 1 (tail pad), 512 bytes in the middle of sector 3 (both pads),
        // and a whole 2 KB sector.
        const Read reads[] = {{1024, 1}, {1024, 2}, {512, 13}, {2048, 5}};
        for (const Read& r : reads) {
            set_blocksize(dev, r.size);
            buffer_head* bh = bread(dev, r.block, r.size);
            failures += CHECK(bh != nullptr);
            if (bh) {
                failures += CHECK(!memcmp(bh->b_data, disk + r.block * r.size, size_t(r.size)));
                brelse(bh);
            }
        }
        // Past the end of the disc: refused by the size check.
        set_blocksize(dev, 2048);
        failures += CHECK(bread(dev, 16, 2048) == nullptr);

        if (t->proc_info) {
            // A volume overflow naming the last drive sector (the mid layer
            // retries medium errors; this key comes straight back), set through
            // the adapter's /proc file: the read fails, and the readable end of
            // the disc moves before it.
            int host_file = h->host_no + 321;
            static char knob[64];
            strcpy(knob, "check 13 0 15 1");
            failures += CHECK(dispatch_scsi_info(host_file, knob, nullptr, 0, int(strlen(knob)), 1) ==
                              int(strlen(knob)));
            failures += CHECK(check_next == 1 && check_key == 13 && check_asc == 0 && check_lba == 15);
            failures += CHECK(bread(dev, 7, 2048) == nullptr);
            strcpy(knob, "check 0 0 0 0\n");
            dispatch_scsi_info(host_file, knob, nullptr, 0, int(strlen(knob)), 1);
            failures += CHECK(blk_size[MAJOR(dev)][0] == 30);
            int seen = commands_seen;
            failures += CHECK(bread(dev, 15, 2048) == nullptr && commands_seen == seen);
            buffer_head* bh = bread(dev, 6, 2048);
            failures += CHECK(bh && !memcmp(bh->b_data, disk + 6 * 2048, 2048));
            if (bh)
                brelse(bh);
            // Knobs the file refuses.
            const char* const bad[] = {"check 16 0 0", "drop", "drop x", "busy 1 2", "eh nothing 1", "x"};
            for (const char* b : bad) {
                strcpy(knob, b);
                failures += CHECK(dispatch_scsi_info(host_file, knob, nullptr, 0, int(strlen(knob)), 1) == -22);
            }
            static char page[1024];
            char* at = nullptr;
            int n = dispatch_scsi_info(host_file, page, &at, 0, 1000, 0);
            failures += CHECK(n > 0 && at && strstr(at, "\ncheck 0 0 0 0\n") && strstr(at, "\neh bus 0x"));
        }
        filp.f_op->release(node, &filp);
    }
    iput(node);
    failures += CHECK(self_check_errors == 0);
    rom_block = 0;
    failures += stop(t);
    failures += CHECK(topCdromPtr != cdi);
    return failures;
}

}  // namespace

SELFTEST(scsi_cdrom_reads_whole_sectors) { return cdrom_reads(&soft_template); }
SELFTEST(scsi_cdrom_reads_without_scatter_gather) { return cdrom_reads(&sync_template); }
