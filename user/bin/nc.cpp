// Opens a TCP or UDP connection, sends what arrives on standard input and
// prints what arrives from the peer.
//   nc [-u] ADDRESS PORT        connect
//   nc -l [-u] -p PORT          wait for one peer on PORT (every local address)
// TCP: at the end of standard input the sending half is shut and what the
// peer still sends is printed; the program ends when both directions are
// done: the peer has closed and standard input has ended (or is a terminal,
// where no end may come).
// UDP: the listener answers the sender of the first datagram; the program
// ends at Ctrl-C.
#include "netif.h"
#include <uapi/termios.h>
#include "options.h"

namespace {

constexpr int SHUT_WR = 1;

char buf[16384];

const char USAGE[] = "nc [-u] ADDRESS PORT | nc -l [-u] -p PORT";

int usage()
{
    return usage_error(USAGE);
}

// Copies both ways until both are done (TCP) or an error.
int relay(int s, bool udp)
{
    termios t;
    bool interactive = ioctl(0, TCGETS, reinterpret_cast<unsigned long>(&t)) == 0;
    bool input_open = true, peer_open = true;
    for (;;) {
        pollfd p[2] = {{peer_open ? s : -1, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return report_error("poll");
        }
        if (p[0].revents) {
            long n = recv(s, buf, sizeof(buf), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return report_error("receive");
            }
            if (n == 0 && !udp) {
                // The peer sends no more; what standard input still holds
                // goes out all the same.
                peer_open = false;
                if (!input_open || interactive)
                    return 0;
                continue;
            }
            if (n > 0 && write_all(1, buf, size_t(n)) < 0)
                return report_error("write");
        }
        if (input_open && p[1].revents) {
            long n = read(0, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return report_error("standard input");
            if (n == 0) {
                input_open = false;
                if (!udp)
                    shutdown(s, SHUT_WR);
                if (!peer_open)
                    return 0;
                continue;
            }
            for (long done = 0; done < n;) {
                long w = send(s, buf + done, size_t(n - done), 0);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return report_error("send");
                done += w;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    bool listen_mode = false, udp = false;
    const char* port_text = nullptr;
    argc = bound_options(argc, argv, {{'l', &listen_mode}, {'u', &udp}, {'p', nullptr, &port_text}}, USAGE);
    if (argc < 0)
        return 2;
    if (argc > 3)
        return usage();
    const char* const* words = argv + 1;
    int nwords = argc - 1;
    u16 port;
    int s = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (!listen_mode) {
        u32 addr;
        if (nwords != 2 || port_text)
            return usage();
        if (!parse_ipv4(words[0], &addr)) {
            dprintf(2, "nc: not an address: %s\n", words[0]);
            return 2;
        }
        if (!parse_port(words[1], &port)) {
            dprintf(2, "nc: not a port: %s\n", words[1]);
            return 2;
        }
        if (s < 0)
            return report_error("socket");
        sockaddr_in to = inet_at(addr, port);
        if (connect(s, as_sockaddr(&to), sizeof(to)) < 0) {
            int error = errno;
            dprintf(2, "nc: %s port %s: %s\n", words[0], words[1], strerror(error));
            return 1;
        }
        return relay(s, udp);
    }

    if (nwords || !port_text)
        return usage();
    if (!parse_port(port_text, &port)) {
        dprintf(2, "nc: not a port: %s\n", port_text);
        return 2;
    }
    if (s < 0)
        return report_error("socket");
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in me = inet_at(0, port);
    if (bind(s, as_sockaddr(&me), sizeof(me)) < 0) {
        int error = errno;
        dprintf(2, "nc: port %s: %s\n", port_text, strerror(error));
        return 1;
    }
    if (udp) {
        // The first datagram names the peer: print it and answer there.
        sockaddr_in from = {};
        int len = sizeof(from);
        long n;
        while ((n = recvfrom(s, buf, sizeof(buf), 0, as_sockaddr(&from), &len)) < 0 && errno == EINTR)
            ;
        if (n < 0)
            return report_error("receive");
        if (write_all(1, buf, size_t(n)) < 0)
            return report_error("write");
        if (connect(s, as_sockaddr(&from), len) < 0)
            return report_error("connect");
        return relay(s, true);
    }
    if (listen(s, 1) < 0)
        return report_error("listen");
    int c;
    while ((c = accept(s, nullptr, nullptr)) < 0 && errno == EINTR)
        ;
    if (c < 0)
        return report_error("accept");
    close(s);
    return relay(c, false);
}
