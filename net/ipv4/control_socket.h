// The control sockets of ICMP and TCP: kernel-owned raw sockets that send
// what no user socket answers for (ICMP errors, resets and ACKs to
// segments without a socket). Each lives in a static inode no file
// reaches.
#pragma once

#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/net.h>
#include <vemox/panic.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <uapi/socket.h>

// Makes the control socket for protocol in ino through the family's
// create call; the start-up cannot go on without it.
inline socket* make_control_socket(inode* ino, family_ops* ops, int protocol, const char* failure)
{
    ino->i_mode = S_IFSOCK;
    ino->i_sock = 1;
    ino->i_uid = 0;
    ino->i_gid = 0;
    auto* s = reinterpret_cast<socket*>(&ino->u);
    memset(s, 0, sizeof(*s));
    s->inode = ino;
    s->state = SS_UNCONNECTED;
    s->type = SOCK_RAW;
    if (ops->create(s, protocol) < 0)
        panic(failure);
    sock* sk = s->sock;
    sk->alloc_mask = GFP_ATOMIC;
    // Raw sockets are found by their protocol number: this one never is,
    // so it receives nothing.
    sk->local_port = 256;
    sk->ip.ttl = 255;
    return s;
}
