// A protocol family: family 30 while the module is loaded. Its sockets
// take every operation's default (the sock_no_* entries); creating one
// works while the family is registered and is refused after. It also fills
// the reverse-ARP and frame-relay ioctl hooks of the IPv4 sockets, as the
// modules serving those commands do; each hook answers with its own number.
#include <vemox/module.h>
#include <vemox/inet.h>
#include <vemox/net.h>
#include <vemox/sock.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(rarp_ioctl_hook);
VERSIONED(dlci_ioctl_hook);

VERSIONED(sock_register);
VERSIONED(sock_unregister);
VERSIONED(sock_no_dup);
VERSIONED(sock_no_release);
VERSIONED(sock_no_bind);
VERSIONED(sock_no_connect);
VERSIONED(sock_no_socketpair);
VERSIONED(sock_no_accept);
VERSIONED(sock_no_getname);
VERSIONED(sock_no_poll);
VERSIONED(sock_no_ioctl);
VERSIONED(sock_no_listen);
VERSIONED(sock_no_shutdown);
VERSIONED(sock_no_setsockopt);
VERSIONED(sock_no_getsockopt);
VERSIONED(sock_no_fcntl);
VERSIONED(sock_no_sendmsg);
VERSIONED(sock_no_recvmsg);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr int FAMILY = 30;

socket_ops ops = {
    FAMILY, sock_no_dup, sock_no_release, sock_no_bind, sock_no_connect, sock_no_socketpair,
    sock_no_accept, sock_no_getname, sock_no_poll, sock_no_ioctl, sock_no_listen, sock_no_shutdown,
    sock_no_setsockopt, sock_no_getsockopt, sock_no_fcntl, sock_no_sendmsg, sock_no_recvmsg,
};

int create(socket* sock, int)
{
    sock->ops = &ops;
    sock->state = SS_UNCONNECTED;
    return 0;
}

family_ops family = {FAMILY, create};

constexpr int RARP_ANSWER = 1, DLCI_ANSWER = 2;
int rarp_hook(unsigned int, void*) { return RARP_ANSWER; }
int dlci_hook(unsigned int, void*) { return DLCI_ANSWER; }

}  // namespace

int vemox_module_init()
{
    if (sock_register(&family) < 0)
        return -EBUSY;
    rarp_ioctl_hook = rarp_hook;
    dlci_ioctl_hook = dlci_hook;
    return 0;
}

void vemox_module_cleanup()
{
    rarp_ioctl_hook = nullptr;
    dlci_ioctl_hook = nullptr;
    sock_unregister(FAMILY);
}
