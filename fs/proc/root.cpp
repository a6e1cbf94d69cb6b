// The /proc root: its built-in entries and the start-up that builds the
// tree.
#include "internal.h"
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/string.h>
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern inode_operations proc_kmsg_inode_operations;

namespace {

constexpr mode_t REG = S_IFREG, DIR = S_IFDIR, LNK = S_IFLNK;

// Root files are one-page texts chosen by their number unless they name
// operations of their own.
proc_entry root_entry(unsigned short ino, const char* name, mode_t mode,
                      inode_operations* ops = &proc_array_inode_operations)
{
    return proc_static_entry(ino, name, mode, S_ISREG(mode) ? ops : nullptr);
}

// Built in start-up, registered into proc_root in the order below.
proc_entry proc_root_loadavg, proc_root_uptime, proc_root_meminfo, proc_root_kmsg,
    proc_root_version, proc_root_cpuinfo, proc_root_self, proc_root_kcore, proc_root_modules,
    proc_root_ksyms, proc_root_stat, proc_root_devices, proc_root_partitions,
    proc_root_interrupts, proc_root_filesystems, proc_root_fs_dir, proc_root_dma,
    proc_root_ioports, proc_root_cmdline, proc_root_locks, proc_root_mounts,
    proc_root_swaps, proc_root_slabinfo, proc_root_profile;
// The installation build has no clock device.
[[maybe_unused]] proc_entry proc_root_rtc;

}  // namespace

extern "C" {
proc_entry proc_root = {PROC_ROOT_INO, 5, "/proc", S_IFDIR | 0555, 2, 0, 0, 0,
                        &proc_root_inode_operations};
proc_entry *proc_net, *proc_scsi, *proc_bus, *proc_root_fs;
}

void proc_root_init()
{
    proc_base_init();
    proc_root_loadavg = root_entry(PROC_LOADAVG, "loadavg", REG | 0444);
    proc_root_uptime = root_entry(PROC_UPTIME, "uptime", REG | 0444);
    proc_root_meminfo = root_entry(PROC_MEMINFO, "meminfo", REG | 0444);
    proc_root_kmsg = root_entry(PROC_KMSG, "kmsg", REG | 0400, &proc_kmsg_inode_operations);
    proc_root_version = root_entry(PROC_VERSION, "version", REG | 0444);
    proc_root_cpuinfo = root_entry(PROC_CPUINFO, "cpuinfo", REG | 0444);
    proc_root_self = root_entry(PROC_SELF, "self", LNK | 0777);
    proc_root_self.ops = &proc_self_inode_operations;
    proc_root_self.size = 64;
    proc_root_kcore = root_entry(PROC_KCORE, "kcore", REG | 0400, &proc_kcore_inode_operations);
    proc_root_modules = root_entry(PROC_MODULES, "modules", REG | 0444);
    proc_root_ksyms = root_entry(PROC_KSYMS, "ksyms", REG | 0444);
    proc_root_stat = root_entry(PROC_STAT, "stat", REG | 0444);
    proc_root_devices = root_entry(PROC_DEVICES, "devices", REG | 0444);
    proc_root_partitions =
        root_entry(PROC_PARTITIONS, "partitions", REG | 0444);
    proc_root_interrupts =
        root_entry(PROC_INTERRUPTS, "interrupts", REG | 0444);
    proc_root_filesystems =
        root_entry(PROC_FILESYSTEMS, "filesystems", REG | 0444);
    proc_root_fs_dir = root_entry(PROC_FS, "fs", DIR | 0555);
    proc_root_dma = root_entry(PROC_DMA, "dma", REG | 0444);
    proc_root_ioports = root_entry(PROC_IOPORTS, "ioports", REG | 0444);
    proc_root_cmdline = root_entry(PROC_CMDLINE, "cmdline", REG | 0444);
#if !CONFIG_INSTALL_BUILD
    proc_root_rtc = root_entry(PROC_RTC, "rtc", REG | 0444);
#endif
    proc_root_locks = root_entry(PROC_LOCKS, "locks", REG | 0444);
    proc_root_mounts = root_entry(PROC_MOUNTS, "mounts", REG | 0444);
    proc_root_swaps = root_entry(PROC_SWAP, "swaps", REG | 0444);
    proc_root_slabinfo = root_entry(PROC_SLABINFO, "slabinfo", REG | 0444);

    proc_register(&proc_root, &proc_root_loadavg);
    proc_register(&proc_root, &proc_root_uptime);
    proc_register(&proc_root, &proc_root_meminfo);
    proc_register(&proc_root, &proc_root_kmsg);
    proc_register(&proc_root, &proc_root_version);
    proc_register(&proc_root, &proc_root_cpuinfo);
    proc_register(&proc_root, &proc_root_self);
    proc_net = create_proc_entry("net", S_IFDIR, nullptr);
    proc_scsi = create_proc_entry("scsi", S_IFDIR, nullptr);
    proc_register(&proc_root, &proc_sys_root);
    // The memory image: every directly mapped page plus its header page.
    proc_root_kcore.size = ((high_memory - PAGE_OFFSET) & PAGE_MASK) + PAGE_SIZE;
    proc_register(&proc_root, &proc_root_kcore);
    proc_register(&proc_root, &proc_root_modules);
    proc_register(&proc_root, &proc_root_ksyms);
    proc_register(&proc_root, &proc_root_stat);
    proc_register(&proc_root, &proc_root_devices);
    proc_register(&proc_root, &proc_root_partitions);
    proc_register(&proc_root, &proc_root_interrupts);
    proc_register(&proc_root, &proc_root_filesystems);
    proc_register(&proc_root, &proc_root_fs_dir);
    proc_root_fs = &proc_root_fs_dir;
    proc_register(&proc_root, &proc_root_dma);
    proc_register(&proc_root, &proc_root_ioports);
    proc_register(&proc_root, &proc_root_cmdline);
#if !CONFIG_INSTALL_BUILD
    proc_register(&proc_root, &proc_root_rtc);
#endif
    proc_register(&proc_root, &proc_root_locks);
    proc_register(&proc_root, &proc_root_mounts);
    proc_register(&proc_root, &proc_root_swaps);
    proc_register(&proc_root, &proc_root_slabinfo);
    // The profiling counters exist only when profiling was asked for at
    // boot: one per profiled stretch of text, behind the shift word.
    if (prof_shift) {
        proc_root_profile = root_entry(PROC_PROFILE, "profile", REG | 0644, &proc_profile_inode_operations);
        proc_root_profile.size = (prof_len + 1) * sizeof(unsigned int);
        proc_register(&proc_root, &proc_root_profile);
    }
    proc_tty_init();
    proc_bus = create_proc_entry("bus", S_IFDIR, nullptr);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(proc_root);
EXPORT_SYMBOL(proc_net);
EXPORT_SYMBOL(proc_scsi);
EXPORT_SYMBOL(proc_bus);
EXPORT_SYMBOL(proc_root_fs);
}  // namespace
