// What the discipline and filter requests share.
#pragma once
#include <vemox/pkt_sched.h>
#include <vemox/skbuff.h>

// True when `id` with its terminating zero begins the kind attribute's
// data, within the attribute.
bool tc_kind_names(const rtattr* kind, const char* id);
// The module name prefix + kind, when the kind is terminated within the
// attribute and holds at most 15 characters.
bool tc_kind_module_name(const rtattr* kind, const char* prefix, char* name, size_t size);

struct netdevice;
// A free automatic handle of the device (majors from 8001 on), or 0.
u32 qdisc_alloc_handle(netdevice* dev);
