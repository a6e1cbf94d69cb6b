// Runs ping while this process answers ping's first echo request itself,
// through a raw socket of its own, with replies that are no answer to it:
// one with another identifier, one with a sequence number ping never
// sent, one of a wrong length, one with other data (a time ping never
// sent at), and one more copy of the right reply. ping
// must say each of them and count only the kernel's replies.
//   ping_forger PING-PROGRAM ARGUMENTS...   (the address pinged: 127.0.0.1
//   or the machine's own, so that the forged replies come from it)
// The status is ping's.
#include "icmp_echo.h"
#include "inet_checksum.h"
#include "netif.h"

namespace {

u8 in[65536];
u8 out[65536];

// Sends the reply in `out` (len bytes) after the change made to it.
void forge(int fd, const sockaddr_in& to, int len)
{
    auto* h = reinterpret_cast<icmp_echo*>(out);
    h->checksum = 0;
    h->checksum = checksum(out, len);
    sockaddr_in a = to;
    if (sendto(fd, out, size_t(len), 0, as_sockaddr(&a), sizeof(a)) < 0)
        report_error("sendto");
}

}  // namespace

int main(int argc, char** argv, char** envp)
{
    if (argc < 2) {
        dprintf(2, "usage: ping_forger PING-PROGRAM ARGUMENTS...\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_RAW, ICMP_PROTO);
    if (fd < 0)
        return report_error("socket");
    pid_t child = fork();
    if (child < 0)
        return report_error("fork");
    if (child == 0) {
        close(fd);
        execve(argv[1], argv + 1, envp);
        report_error(argv[1]);
        _exit(127);
    }
    // ping's identifier is its process number (its low 16 bits).
    u16 id = u16(child);
    bool forged = false;
    for (int waited = 0; !forged && waited < 100; waited++) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        sockaddr_in from = {};
        int from_len = sizeof(from);
        long n = recvfrom(fd, in, sizeof(in), 0, as_sockaddr(&from), &from_len);
        int ihl = n >= 20 ? (in[0] & 0x0f) * 4 : 0;
        if (n < ihl + 8 || !ihl)
            continue;
        auto* r = reinterpret_cast<icmp_echo*>(in + ihl);
        if (r->type != ECHO_REQUEST || r->id != net16(id))
            continue;
        int len = int(n - ihl);
        u32 dst;
        memcpy(&dst, in + 16, sizeof(dst));
        sockaddr_in to = inet_at(dst, 0);
        auto* h = reinterpret_cast<icmp_echo*>(out);
        auto restore = [&] {
            memcpy(out, r, size_t(len));
            h->type = ECHO_REPLY;
        };
        restore();
        h->id = net16(u16(id + 1));
        forge(fd, to, len);
        restore();
        h->seq = net16(u16(net16(r->seq) + 100));
        forge(fd, to, len);
        restore();
        forge(fd, to, len - 4);
        restore();
        if (len >= 16)
            memset(out + 8, 0xff, 8);
        forge(fd, to, len);
        restore();
        forge(fd, to, len);
        forged = true;
    }
    if (!forged)
        dprintf(2, "ping_forger: no echo request from ping %d seen\n", child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    if (status & 0x7f)
        return 128 + (status & 0x7f);
    return forged ? (status >> 8) & 0xff : 1;
}
