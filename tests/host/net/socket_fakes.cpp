// What the socket layer calls of the file layer: inodes, files, directory
// entries and descriptors, with counts the tests read; the module loader's
// request, recorded.
#include <string>
#include <vector>
#include "net_fakes.h"
#include "socket_fakes.h"
#include <vemox/fasync.h>
#include <vemox/smp_lock.h>
#include <asm/kernel_syscalls.h>

namespace netfake {
std::vector<std::string> module_requests;
void (*on_request)(const char* name);
std::vector<int> signals_sent;
}  // namespace netfake

extern "C" int request_module(const char* name)
{
    netfake::module_requests.push_back(name);
    if (netfake::on_request)
        netfake::on_request(name);
    return 0;
}

file* fget(unsigned int fd)
{
    file* f = fcheck(fd);
    if (f)
        f->f_count++;
    return f;
}

int sys_close(unsigned int fd)
{
    file* f = fcheck(fd);
    if (!f)
        return -EBADF;
    netfake::fd_table[fd] = nullptr;
    put_unused_fd(fd);
    fput(f);
    return 0;
}

void kill_fasync(fasync_struct*, int sig, int) { netfake::signals_sent.push_back(sig); }
void lock_kernel() {}
void unlock_kernel() {}

// The Unix family is not part of these tests.
void unix_proto_init(net_proto*) {}
void unix_descriptor_closing(file*) {}
// The 802 link layers register nothing in these tests.
void p8022_proto_init(net_proto*) {}
void snap_proto_init(net_proto*) {}
void rif_init(net_proto*) {}

// The netlink and packet families, routing netlink and the netlink device
// are not part of these tests: their start-ups register nothing.
#include <vemox/netlink.h>
void netlink_proto_init(net_proto*) {}
void packet_proto_init(net_proto*) {}
void rtnetlink_init() {}
void init_netlink() {}
