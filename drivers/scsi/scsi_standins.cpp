// Stand-ins for the SCSI pieces that come with later work: the old
// completion path and its timer (only adapters with the new error handling
// register until then, so these are never reached), and the disk and
// CD-ROM upper drivers, which are linked at start-up but take no device yet.
#include <vemox/scsi.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

[[gnu::weak]] void scsi_old_done(Scsi_Cmnd* c) { scsi_done(c); }
[[gnu::weak]] void scsi_old_times_out(Scsi_Cmnd* c) { scsi_times_out(c); }

[[gnu::weak]] Scsi_Upper_Driver sd_template = {nullptr, "disk", "sd", nullptr, TYPE_DISK, 8};
[[gnu::weak]] Scsi_Upper_Driver sr_template = {nullptr, "cdrom", "sr", nullptr, TYPE_ROM, 11};

// Until the recovery ladder exists, recovery is its last step alone: every
// failed or timed-out command's unit goes offline and the command is handed
// back (a timed-out one with DRIVER_TIMEOUT); the bottom half then finishes
// it, as it does every command of an offline unit.
[[gnu::weak]] int scsi_unjam_host(Scsi_Host* h)
{
    Scsi_Cmnd* done_list = nullptr;
    for (Scsi_Device* d = h->devices; d; d = d->next) {
        for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
            if (c->state != CMD_FAILED && c->state != CMD_TIMEOUT)
                continue;
            d->online = 0;
            h->failed_count--;
            if (c->state == CMD_TIMEOUT)
                c->result |= DRIVER_TIMEOUT << 24;
            c->state = CMD_BH_QUEUE;
            c->use_sg = c->old_use_sg;
            c->bh_next = done_list;
            done_list = c;
        }
    }
    h->in_recovery = 0;
    while (done_list) {
        Scsi_Cmnd* n = done_list->bh_next;
        done_list->bh_next = nullptr;
        scsi_done(done_list);
        done_list = n;
    }
    return 0;
}
