// The routing cache's tunables as the sysctl directory net.ipv4.route,
// with its write-only "flush" row.
#include <vemox/route.h>
#include <vemox/sysctl.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
// The last delay written to "flush"; only a write's scratch.
int flush_delay;
}  // namespace

// "flush" only takes writes: the integer written is the delay of a whole
// cache flush (0 now, negative the shortest delay).
int ipv4_sysctl_rtcache_flush(ctl_table* table, int write, file* filp, void* buffer, size_t* lenp)
{
    if (!write)
        return -EINVAL;
    int ret = proc_dointvec(table, write, filp, buffer, lenp);
    if (ret == 0)
        rt_cache_flush(flush_delay);
    return ret;
}

int ipv4_sysctl_rtcache_flush_strategy(ctl_table*, int*, int, void*, size_t*, void* newval, size_t newlen, void**)
{
    if (newlen != sizeof(int))
        return -EINVAL;
    int delay;
    if (get_user(delay, static_cast<int*>(newval)))
        return -EFAULT;
    rt_cache_flush(delay);
    return 1;  // done: nothing is stored or read back
}

namespace {
#define INT_ROW(id, name, var) {id, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec}
#define SECONDS_ROW(id, name, var) \
    {id, name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies}
}  // namespace

extern "C" {
ctl_table ipv4_route_table[] = {
    {1, "flush", &flush_delay, sizeof(int), 0644, nullptr, ipv4_sysctl_rtcache_flush,
     ipv4_sysctl_rtcache_flush_strategy},
    SECONDS_ROW(2, "min_delay", ip_rt_min_delay),
    SECONDS_ROW(3, "max_delay", ip_rt_max_delay),
    {4, "gc_thresh", &ipv4_dst_ops.gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec},
    INT_ROW(5, "max_size", ip_rt_max_size),
    SECONDS_ROW(6, "gc_min_interval", ip_rt_gc_min_interval),
    SECONDS_ROW(7, "gc_timeout", ip_rt_gc_timeout),
    SECONDS_ROW(8, "gc_interval", ip_rt_gc_interval),
    INT_ROW(9, "redirect_load", ip_rt_redirect_load),
    INT_ROW(10, "redirect_number", ip_rt_redirect_number),
    INT_ROW(11, "redirect_silence", ip_rt_redirect_silence),
    INT_ROW(12, "error_cost", ip_rt_error_cost),
    INT_ROW(13, "error_burst", ip_rt_error_burst),
    INT_ROW(14, "gc_elasticity", ip_rt_gc_elasticity),
    SECONDS_ROW(15, "mtu_expires", ip_rt_mtu_expires),
    {0},
};
}
