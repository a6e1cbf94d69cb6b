// The root texts this file system produces itself: loadavg, uptime,
// meminfo, version, cmdline and stat.
#include "text.h"
#include <vemox/config.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/kernel_stat.h>
#include <vemox/mm.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/swap.h>
#include <vemox/timer.h>
#include <asm/smp.h>
#include <uapi/resource.h>

namespace {

// Load averages carry 11 fraction bits; shown rounded to hundredths.
constexpr unsigned long FIXED_1 = 1ul << 11;
int load_int(unsigned long x) { return int((x + 10) >> 11); }
int load_frac(unsigned long x) { return int((((x + 10) & (FIXED_1 - 1)) * 100) >> 11); }

// The big-memory words of the system-information record (zero in this
// build): byte offsets in the record's reserved tail.
constexpr unsigned SYSINFO_BIGTOTAL = 44, SYSINFO_BIGFREE = 48;

unsigned long sysinfo_word(const sysinfo& si, unsigned off)
{
    u32 w;
    memcpy(&w, reinterpret_cast<const unsigned char*>(&si) + off, 4);
    return w;
}

}  // namespace

int get_loadavg(char* page)
{
    unsigned long a = avenrun[0], b = avenrun[1], c = avenrun[2];
    return sprintf(page, "%d.%02d %d.%02d %d.%02d %d/%d %d\n", load_int(a), load_frac(a), load_int(b),
                   load_frac(b), load_int(c), load_frac(c), nr_running, nr_tasks, last_pid);
}

int get_uptime(char* page)
{
    unsigned long uptime = jiffies;
    unsigned long idle = static_cast<unsigned long>(init_task.utime + init_task.stime);
    return sprintf(page, "%lu.%02lu %lu.%02lu\n", uptime / HZ, uptime % HZ, idle / HZ, idle % HZ);
}

int get_meminfo(char* page)
{
    sysinfo si;
    memset(&si, 0, sizeof(si));
    si_meminfo(&si);
    si_swapinfo(&si);
    unsigned long cached = page_cache_size << PAGE_SHIFT;
    page_text t{page};
    t.add("        total:    used:    free:  shared: buffers:  cached:\n"
          "Mem:  %8lu %8lu %8lu %8lu %8lu %8lu\n"
          "Swap: %8lu %8lu %8lu\n",
          si.totalram, si.totalram - si.freeram, si.freeram, si.sharedram, si.bufferram, cached,
          si.totalswap, si.totalswap - si.freeswap, si.freeswap);
    t.add("MemTotal:  %8lu kB\nMemFree:   %8lu kB\nMemShared: %8lu kB\nBuffers:   %8lu kB\n"
          "Cached:    %8lu kB\nBigTotal:  %8lu kB\nBigFree:   %8lu kB\nSwapTotal: %8lu kB\n"
          "SwapFree:  %8lu kB\n",
          si.totalram >> 10, si.freeram >> 10, si.sharedram >> 10, si.bufferram >> 10, cached >> 10,
          sysinfo_word(si, SYSINFO_BIGTOTAL) >> 10, sysinfo_word(si, SYSINFO_BIGFREE) >> 10,
          si.totalswap >> 10, si.freeswap >> 10);
    return t.len;
}

int get_version(char* page)
{
    strcpy(page, vemox_banner);
    return int(strlen(page));
}

int get_cmdline(char* page) { return sprintf(page, "%s\n", saved_command_line); }

int get_kstat(char* page)
{
    unsigned long ticks = jiffies;
    int ncpus = smp_num_cpus > 0 ? smp_num_cpus : 1;
    // Each processor's figures are read once, so that the lines add up
    // while other processors go on ticking. The one-processor build
    // charges the totals only: they are its processor's own.
    if (ncpus > 32)
        ncpus = 32;
    // Too big for the kernel stack; readers of /proc hold the big kernel
    // lock, so one copy serves.
    static unsigned int u[32], n[32], s[32];
    unsigned int user = 0, nice = 0, system = 0;
    for (int i = 0; i < ncpus; i++) {
        int cpu = cpu_logical_map(i);
        u[i] = config::smp ? kstat.per_cpu_user[cpu] : kstat.cpu_user;
        n[i] = config::smp ? kstat.per_cpu_nice[cpu] : kstat.cpu_nice;
        s[i] = config::smp ? kstat.per_cpu_system[cpu] : kstat.cpu_system;
        user += u[i];
        nice += n[i];
        system += s[i];
    }
    page_text t{page};
    t.add("cpu  %u %u %u %lu\n", user, nice, system, ticks * unsigned(ncpus) - (user + nice + system));
    for (int i = 0; i < ncpus; i++)
        t.add("cpu%d %u %u %u %lu\n", i, u[i], n[i], s[i], ticks - (u[i] + n[i] + s[i]));
    const unsigned int* d = kstat.dk_drive;
    const unsigned int* r = kstat.dk_drive_rio;
    const unsigned int* w = kstat.dk_drive_wio;
    const unsigned int* rb = kstat.dk_drive_rblk;
    const unsigned int* wb = kstat.dk_drive_wblk;
    static unsigned int irqs[224];
    unsigned int total = 0;
    for (int line = 0; line < 224; line++) {
        irqs[line] = 0;
        for (int i = 0; i < ncpus; i++)
            irqs[line] += kstat.irqs[cpu_logical_map(i)][line];
        total += irqs[line];
    }
    t.add("disk %u %u %u %u\ndisk_rio %u %u %u %u\ndisk_wio %u %u %u %u\n"
          "disk_rblk %u %u %u %u\ndisk_wblk %u %u %u %u\npage %u %u\nswap %u %u\nintr %u",
          d[0], d[1], d[2], d[3], r[0], r[1], r[2], r[3], w[0], w[1], w[2], w[3], rb[0], rb[1], rb[2], rb[3],
          wb[0], wb[1], wb[2], wb[3], kstat.pgpgin, kstat.pgpgout, kstat.pswpin, kstat.pswpout, total);
    for (unsigned int n : irqs)
        t.add(" %u", n);
    t.add("\nctxt %u\nbtime %lu\nprocesses %lu\n", kstat.context_swtch,
          (unsigned long)(xtime.tv_sec) - ticks / HZ, (unsigned long)(total_forks));
    return t.len;
}
