// The software SCSI adapter of the test image: its templates, its RAM
// disk, its knobs and what it counted. The self-tests drive it directly;
// the scsi_soft module registers soft_template on load.
#pragma once
#include <vemox/scsi.h>

namespace scsi_soft {

constexpr int DISK_SECTORS = 64;
// The data of every disk unit (and of the CD-ROM unit, target 1).
extern u8 disk[DISK_SECTORS * 512];

// One-shot or counted answers, set by the tests or through the adapter's
// /proc/scsi file.
extern int refuse_next, queue_full_next, drop_next, not_ready_turs;
extern int busy_next, host_byte_next, check_next, unit_attention_next;
extern u8 check_key, check_asc;
extern u32 check_lba;
// What the adapter saw: self-check failures and commands answered.
extern int self_check_errors, commands_seen;
// Block length of the CD-ROM unit (target 1); 0: it answers as a disk of
// 512-byte blocks.
extern unsigned rom_block;
// Recovery: what each of abort, device, bus and host reset answers, and
// how often each was called.
enum { EH_ABORT, EH_DEVICE, EH_BUS, EH_HOST };
extern int eh_answer[4], eh_calls[4];
// The old-style slots: the abort's answer and the calls of each; the
// command dropped last and the ones a reset hands back.
extern int old_abort_answer, old_abort_calls, old_reset_calls;
extern Scsi_Cmnd* dropped;
extern Scsi_Cmnd* reset_list;

// The host the last detect registered.
extern Scsi_Host* registered_host;

// New-style with a queue and scatter-gather; old-style; queue_limit 0.
extern Scsi_Host_Driver soft_template, old_template, sync_template;

// Every knob back to "answer normally", every count to 0.
void reset_knobs();
// The completing thread: started before a template is registered,
// stopped after it is gone.
void start_worker();
void stop_worker();

}  // namespace scsi_soft
