// The sysctl directory net.ipv4.vs: the overload defence's memory
// threshold, drop rate and three modes. A write to a mode is checked and
// applied at once by the defence's own handler.
#include <vemox/ip_vs.h>
#include <vemox/sysctl.h>

// Tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define VS_INT_ROW(id, name, field) {id, name, &sysctl_ip_vs.field, sizeof(int), 0644, nullptr, proc_dointvec}
#define VS_MODE_ROW(id, name, field) \
    {id, name, &sysctl_ip_vs.field, sizeof(int), 0644, nullptr, ip_vs_sysctl_defense_mode}

extern "C" {
ctl_table ipv4_vs_table[] = {
    VS_INT_ROW(1, "amemthresh", amemthresh),
    VS_INT_ROW(2, "am_droprate", am_droprate),
    VS_MODE_ROW(3, "drop_entry", drop_entry),
    VS_MODE_ROW(4, "drop_packet", drop_packet),
    VS_MODE_ROW(5, "secure_tcp", secure_tcp),
    {0},
};
}
