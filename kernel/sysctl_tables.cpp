// The core sysctl tables: kernel, vm and fs rows and the root that joins
// them with the network, proc, debug and dev directories.
#include <vemox/acct.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/quota.h>
#include <vemox/reboot.h>
#include <vemox/shm.h>
#include <vemox/signal.h>
#include <vemox/swap.h>
#include <vemox/sys.h>
#include <vemox/sysctl.h>
#include <vemox/sysrq.h>
#include <asm/pgtable.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int zero_value = 0;
int shmall_max = 33554432;

ctl_table kern_table[] = {
    {1, "ostype", system_utsname.sysname, 64, 0444, nullptr, proc_doutsstring, sysctl_string},
    {2, "osrelease", system_utsname.release, 64, 0444, nullptr, proc_doutsstring, sysctl_string},
    {4, "version", system_utsname.version, 64, 0444, nullptr, proc_doutsstring, sysctl_string},
    {7, "hostname", system_utsname.nodename, 64, 0644, nullptr, proc_doutsstring, sysctl_string},
    {8, "domainname", system_utsname.domainname, 64, 0644, nullptr, proc_doutsstring, sysctl_string},
    {15, "panic", &panic_timeout, 4, 0644, nullptr, proc_dointvec},
    {14, "cap-bound", &cap_bset, 4, 0600, nullptr, proc_dointvec_bset},
    {16, "real-root-dev", &real_root_dev, 4, 0644, nullptr, proc_dointvec},
    {22, "ctrl-alt-del", &C_A_D, 4, 0644, nullptr, proc_dointvec},
    {23, "printk", console_printk, 16, 0644, nullptr, proc_dointvec},
    {28, "modprobe", modprobe_path, 256, 0644, nullptr, proc_dostring, sysctl_string},
    {30, "acct", acct_parm, 12, 0644, nullptr, proc_dointvec},
    {32, "rtsig-nr", &nr_queued_signals, 4, 0444, nullptr, proc_dointvec},
    {33, "rtsig-max", &max_queued_signals, 4, 0644, nullptr, proc_dointvec},
    {34, "shmmax", &shmmax, 4, 0644, nullptr, proc_dointvec},
    {41, "shmall", &shmall, 4, 0644, nullptr, proc_dointvec_minmax, sysctl_intvec, nullptr, &zero_value,
     &shmall_max},
    {38, "sysrq", &sysrq_enabled, 4, 0644, nullptr, proc_dointvec},
    {0},
};

ctl_table vm_table[] = {
    {3, "freepages", &freepages, 12, 0644, nullptr, proc_dointvec},
    {4, "bdflush", bdf_prm, 36, 0600, nullptr, proc_dointvec_minmax, sysctl_intvec, nullptr, bdflush_min,
     bdflush_max},
    {5, "overcommit_memory", &sysctl_overcommit_memory, 4, 0644, nullptr, proc_dointvec},
    {6, "buffermem", buffer_mem, 12, 0644, nullptr, proc_dointvec},
    {7, "pagecache", page_cache, 12, 0644, nullptr, proc_dointvec},
    {8, "kswapd", pager_daemon, 12, 0644, nullptr, proc_dointvec},
    {9, "pagetable_cache", &pgt_cache_water, 8, 0600, nullptr, proc_dointvec},
    {10, "page-cluster", &page_cluster, 4, 0600, nullptr, proc_dointvec},
    {0},
};

ctl_table fs_table[] = {
    {1, "inode-nr", &inodes_stat, 8, 0444, nullptr, proc_dointvec},
    {2, "inode-state", &inodes_stat, 28, 0444, nullptr, proc_dointvec},
    {3, "inode-max", &max_inodes, 4, 0644, nullptr, proc_dointvec},
    {6, "file-nr", &files_stat, 12, 0444, nullptr, proc_dointvec},
    {7, "file-max", &files_stat.max_files, 4, 0644, nullptr, proc_dointvec},
    {9, "super-nr", &nr_super_blocks, 4, 0444, nullptr, proc_dointvec},
    {10, "super-max", &max_super_blocks, 4, 0644, nullptr, proc_dointvec},
    {4, "dquot-nr", nr_dquots, 8, 0444, nullptr, proc_dointvec},
    {5, "dquot-max", &max_dquots, 4, 0644, nullptr, proc_dointvec},
    {8, "dentry-state", &dentry_stat, 24, 0444, nullptr, proc_dointvec},
    {0},
};

ctl_table empty_table[] = {{0}};

}  // namespace

ctl_table sysctl_root_table[] = {
    {1, "kernel", nullptr, 0, 0555, kern_table},
    {2, "vm", nullptr, 0, 0555, vm_table},
    {3, "net", nullptr, 0, 0555, net_table},
    {4, "proc", nullptr, 0, 0555, empty_table},
    {5, "fs", nullptr, 0, 0555, fs_table},
    {6, "debug", nullptr, 0, 0555, empty_table},
    {7, "dev", nullptr, 0, 0555, empty_table},
    {0},
};
