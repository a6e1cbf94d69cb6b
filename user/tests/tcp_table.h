// One line of /proc/net/tcp read into its fields, for the tests and the
// fuzzer that judge TCP socks by what the kernel lists:
// "   3: 0100007F:1C91 0100007F:0401 09 000007C6:00000001 00:00000000 ...".
#pragma once
#include "vemox.h"

namespace tcp_table {

// The states as listed.
constexpr unsigned FIN_WAIT1 = 0x04, FIN_WAIT2 = 0x05, TIME_WAIT = 0x06, LAST_ACK = 0x09, CLOSING = 0x0B;

struct entry {
    unsigned long local_addr, remote_addr;
    unsigned local_port, remote_port;
    unsigned state;
    unsigned long tx_queue;  // sequence space sent or queued and not acknowledged, the FIN included
    unsigned long rx_queue;
    unsigned timer;  // 0 none, else the code of the earliest one pending
    unsigned long when;
};

// Hex digits at p into *v, then the separator sep: past it, or nullptr
// when either is missing.
inline const char* hex_field(const char* p, unsigned long* v, char sep)
{
    unsigned long n = 0;
    const char* start = p;
    for (;; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = unsigned(*p - '0');
        else if (*p >= 'A' && *p <= 'F')
            d = unsigned(*p - 'A' + 10);
        else if (*p >= 'a' && *p <= 'f')
            d = unsigned(*p - 'a' + 10);
        else
            break;
        n = n * 16 + d;
    }
    if (p == start || *p != sep)
        return nullptr;
    *v = n;
    return p + 1;
}

// Reads the line starting at text (up to its newline); false for a line
// that is not a sock's (the heading).
inline bool parse(const char* text, entry* e)
{
    const char* p = text;
    while (*p == ' ')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    if (*p++ != ':')
        return false;
    while (*p == ' ')
        p++;
    unsigned long lport, rport, state, timer;
    if (!(p = hex_field(p, &e->local_addr, ':')) || !(p = hex_field(p, &lport, ' ')) ||
        !(p = hex_field(p, &e->remote_addr, ':')) || !(p = hex_field(p, &rport, ' ')) ||
        !(p = hex_field(p, &state, ' ')) || !(p = hex_field(p, &e->tx_queue, ':')) ||
        !(p = hex_field(p, &e->rx_queue, ' ')) || !(p = hex_field(p, &timer, ':')) ||
        !hex_field(p, &e->when, ' '))
        return false;
    e->local_port = unsigned(lport);
    e->remote_port = unsigned(rport);
    e->state = unsigned(state);
    e->timer = unsigned(timer);
    return true;
}

// A sock that has sent or queued its FIN (FIN-WAIT-1, CLOSING, LAST-ACK)
// with data or that FIN not yet acknowledged must have a timer pending:
// without one nothing sends them again and nothing ends the sock, and
// once its process is gone it stays for good.
inline bool closing_without_timer(const entry& e)
{
    bool closing = e.state == FIN_WAIT1 || e.state == CLOSING || e.state == LAST_ACK;
    return closing && e.tx_queue && !e.timer;
}

// Calls fn(entry, line, length) for every sock line of the text of
// /proc/net/tcp (the heading skipped).
template <typename Fn> void for_each(const char* text, Fn fn)
{
    for (const char* line = strchr(text, '\n'); line && line[1];) {
        line++;
        const char* end = strchr(line, '\n');
        size_t len = end ? size_t(end - line) : strlen(line);
        entry e;
        if (parse(line, &e))
            fn(e, line, len);
        line = end;
    }
}

}  // namespace tcp_table
