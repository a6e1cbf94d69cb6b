// Host fake of on-demand module loading: nothing can be loaded here.
#include <uapi/errno.h>
#include <vemox/module.h>

extern "C" int request_module(const char*) { return -ENOSYS; }
