// Recorders for the option handlers and settings that belong to other
// subsystems, so the start-up command line can be tested alone.
#include "fake_handlers.h"

#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>

fake_calls fake;

extern "C" {
int rd_size = 4096, rd_doload = 0, rd_prompt = 1, rd_image_start = 0, mount_initrd = 1;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
}
extern "C" {
int console_printk[4] = {7, 4, 1, 7};
}

namespace {
void record(const char* name, char* str, int* ints)
{
    fake.name = name;
    fake.str = str ? str : "(null)";
    fake.ints.clear();
    if (ints)
        for (int i = 1; i <= ints[0]; i++)
            fake.ints.push_back(ints[i]);
    fake.count++;
}
}  // namespace

#define RECORDER(fn) \
    void fn(char* str, int* ints) { record(#fn, str, ints); }
RECORDER(reserve_setup)
RECORDER(smp_setup)
RECORDER(ioapic_setup)
RECORDER(ioapic_pirq_setup)
RECORDER(video_setup)
RECORDER(no_scroll)
RECORDER(kbd_reset_setup)
RECORDER(no_halt)
RECORDER(no_387)
RECORDER(reboot_setup)
RECORDER(slab_poison_setup)
RECORDER(eth_setup)
RECORDER(scsi_luns_setup)
RECORDER(scsi_logging_setup)
RECORDER(floppy_setup)
RECORDER(raid_setup)
RECORDER(pci_setup)
RECORDER(apm_setup)
RECORDER(console_setup)
RECORDER(panic_setup)
void ide_setup(char* line) { record("ide_setup", line, nullptr); }
