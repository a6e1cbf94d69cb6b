// Sends ICMP echo requests through a raw socket and reports each reply
// with its round-trip time.
//   ping [-c COUNT] [-s SIZE] ADDRESS
// One request a second, COUNT of them (without -c until Ctrl-C), each
// with SIZE data bytes (56 by default; the first 8 carry the time it was
// sent). Ends with the totals; the status is 0 when a reply came, and after
// Ctrl-C ping ends by that signal, as a program that does not catch it. A
// request the kernel refused to send is not counted as sent. Only a
// reply with this ping's identifier, the sequence number of a request it
// sent and not yet answered, and the length and data of that request
// counts; any other echo reply from the address is shown with what is
// wrong with it.
#include "icmp_echo.h"
#include "inet_checksum.h"
#include "netif.h"
#include <uapi/signal.h>
#include "options.h"

namespace {

constexpr int MAX_DATA = 65507 - ICMP_HEADER;

u8 out[ICMP_HEADER + MAX_DATA];
u8 in[65536];
// The sequence numbers answered, a bit each; a request clears its bit as
// it goes (the numbers wrap at 65536).
u8 answered[65536 / 8];

bool is_answered(u16 seq) { return answered[seq / 8] & (1 << (seq % 8)); }
void set_answered(u16 seq, bool yes)
{
    if (yes)
        answered[seq / 8] |= u8(1 << (seq % 8));
    else
        answered[seq / 8] &= u8(~(1 << (seq % 8)));
}

volatile int interrupted;
void on_interrupt(int) { interrupted = 1; }

long long now_us()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

const char USAGE[] = "ping [-c COUNT] [-s SIZE] ADDRESS";

int usage()
{
    return usage_error(USAGE);
}

bool number_arg(const char* s, long lo, long hi, long* v)
{
    char* end;
    if (!s || !isdigit(*s))
        return false;
    *v = strtol(s, &end, 10);
    return !*end && *v >= lo && *v <= hi;
}

// Whether echoed data is what a request of this ping carried: the time it
// was sent (between the start and now), then the bytes' own offsets.
bool data_as_sent(const u8* data, long size, long long start, long long now)
{
    for (long i = 8; i < size; i++)
        if (data[i] != u8(i))
            return false;
    if (size < 8)
        return true;
    long long sent_at;
    memcpy(&sent_at, data, sizeof(sent_at));
    return sent_at >= start && sent_at <= now;
}

// "1.234" from microseconds.
void format_ms(unsigned long long us, char* buf, size_t size)
{
    snprintf(buf, size, "%lu.%03lu", (unsigned long)(us / 1000), (unsigned long)(us % 1000));
}

}  // namespace

int main(int argc, char** argv, char**)
{
    long count = -1, size = 56;
    const char* target = nullptr;
    option_scan o;
    options_start(&o, argc, argv, "c:s:", USAGE);
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        if (c == 'c' ? !number_arg(o.value, 1, 0x7fffffff, &count) : !number_arg(o.value, 0, MAX_DATA, &size)) {
            dprintf(2, "ping: -%c %s: not a number in range\n", c, o.value);
            return usage();
        }
    }
    if (o.count > 1)
        return usage();
    if (o.count == 1)
        target = argv[1];
    u32 dst;
    if (!target)
        return usage();
    if (!parse_ipv4(target, &dst)) {
        dprintf(2, "ping: not an address: %s\n", target);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_RAW, ICMP_PROTO);
    if (fd < 0)
        return report_error("socket");
    // Only echo replies are read. Anything else, such as this ping's own
    // requests looped back to a local address, would take the receive
    // buffer's room, which must hold the largest reply ping may get: a
    // datagram of the size sent, with the largest header and the kernel's
    // own bookkeeping.
    u32 only_replies = ~(1u << ECHO_REPLY);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &only_replies, sizeof(only_replies));
    int room = 0, room_len = sizeof(room);
    int need = 60 + ICMP_HEADER + int(size) + 256;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &room_len) == 0 && room < need) {
        // The kernel doubles what it is given, up to its own limit.
        int ask = (need + 1) / 2;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof(ask));
    }
    set_signal(SIGINT, reinterpret_cast<unsigned long>(on_interrupt));

    u16 id = u16(getpid());
    sockaddr_in to = inet_at(dst, 0);
    char text[16];
    format_ipv4(dst, text);
    printf("ping %s: %ld data bytes\n", text, size);
    for (long i = 0; i < size; i++)
        out[ICMP_HEADER + i] = u8(i);

    long tried = 0, sent = 0, received = 0;  // -c counts the requests tried
    unsigned long long min_us = 0, max_us = 0, sum_us = 0;
    long long next_send = now_us();
    long long start = next_send;
    while (!interrupted) {
        long long now = now_us();
        bool done_sending = count >= 0 && tried >= count;
        if (!done_sending && now >= next_send) {
            auto* h = reinterpret_cast<icmp_echo*>(out);
            *h = {ECHO_REQUEST, 0, 0, net16(id), net16(u16(sent))};
            if (size >= 8)
                memcpy(out + ICMP_HEADER, &now, sizeof(now));
            h->checksum = checksum(out, ICMP_HEADER + int(size));
            set_answered(u16(sent), false);
            // A request that never left (no route, no buffer) is said, and
            // its number is tried again with the next.
            if (sendto(fd, out, size_t(ICMP_HEADER + size), 0, as_sockaddr(&to), sizeof(to)) < 0)
                dprintf(2, "ping: %s: %s\n", text, strerror(errno));
            else
                sent++;
            tried++;
            next_send = now + 1000000;
            continue;
        }
        // After the last request, its reply gets a second.
        if (done_sending && (received >= sent || now >= next_send))
            break;
        pollfd p = {fd, POLLIN, 0};
        int wait_ms = int((next_send - now + 999) / 1000);
        if (poll(&p, 1, wait_ms) <= 0)
            continue;
        sockaddr_in from = {};
        int from_len = sizeof(from);
        long n = recvfrom(fd, in, sizeof(in), 0, as_sockaddr(&from), &from_len);
        long long got = now_us();
        if (n < 20)
            continue;
        int ihl = (in[0] & 0x0f) * 4;
        if (n < ihl + ICMP_HEADER)
            continue;
        auto* r = reinterpret_cast<icmp_echo*>(in + ihl);
        if (r->type != ECHO_REPLY || from.sin_addr != dst)
            continue;
        u16 seq = net16(r->seq);
        char line[128];
        int k = snprintf(line, sizeof(line), "%ld bytes from %s: seq %u", n - ihl, text, seq);
        // A reply to no request of this ping (another program's, or a
        // forged or broken one): said, not counted.
        const char* wrong = nullptr;
        char why[48];
        if (r->id != net16(id)) {
            snprintf(why, sizeof(why), "identifier %u, not %u", net16(r->id), id);
            wrong = why;
        } else if (sent <= 0xffff && seq >= sent) {
            wrong = "no request with this seq";
        } else if (n - ihl != ICMP_HEADER + size) {
            snprintf(why, sizeof(why), "length %ld, not %ld", n - ihl, ICMP_HEADER + size);
            wrong = why;
        } else if (!data_as_sent(in + ihl + ICMP_HEADER, size, start, got)) {
            wrong = "data not as sent";
        } else if (is_answered(seq)) {
            wrong = "a duplicate";
        }
        if (wrong) {
            printf("%s: %s: not counted\n", line, wrong);
            continue;
        }
        set_answered(seq, true);
        k += snprintf(line + k, sizeof(line) - k, " ttl %u", in[8]);
        if (size >= 8) {
            long long sent_at;
            memcpy(&sent_at, in + ihl + ICMP_HEADER, sizeof(sent_at));
            unsigned long long rtt = (unsigned long long)(got - sent_at);
            if (!received || rtt < min_us)
                min_us = rtt;
            if (rtt > max_us)
                max_us = rtt;
            sum_us += rtt;
            char ms[32];
            format_ms(rtt, ms, sizeof(ms));
            snprintf(line + k, sizeof(line) - k, " time %s ms", ms);
        }
        printf("%s\n", line);
        received++;
    }
    long lost = sent ? (sent - received) * 100 / sent : 0;
    printf("%s: %ld sent, %ld received, %ld%% lost\n", text, sent, received, lost < 0 ? 0 : lost);
    if (received && size >= 8) {
        char a[32], b[32], c[32];
        format_ms(min_us, a, sizeof(a));
        format_ms(sum_us / (unsigned long long)received, b, sizeof(b));
        format_ms(max_us, c, sizeof(c));
        printf("round trip min/avg/max %s/%s/%s ms\n", a, b, c);
    }
    if (interrupted)
        end_by_signal(SIGINT);
    return received ? 0 : 1;
}
