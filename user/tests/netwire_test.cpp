// Two guests on one wire exchange frames through packet sockets on eth0:
// a raw frame of a local type, a cooked frame whose header the kernel
// builds, and an 802.3 frame whose type field is its length. Each side
// checks that it received exactly the bytes the other sent. The station
// whose address ends in 01 starts and repeats its frames until it has the
// answer; the other answers every complete set.
#include "eth0.h"
#include <uapi/fcntl.h>

namespace {

constexpr u16 RAW_PROTO = 0x88B5;
constexpr u16 COOKED_PROTO = 0x88B6;
constexpr u16 LLC_PROTO = 0x0004;  // 802.2 frames, as the classifier names them
constexpr int O_NONBLOCK = 0x800;
constexpr int ALL = 7;

u8 me[6], peer[6];
int ifindex;

int bound_socket(int type, u16 proto)
{
    int fd = socket(AF_PACKET, type, net16(proto));
    link_addr a = {};
    a.family = AF_PACKET;
    a.protocol = net16(proto);
    a.ifindex = ifindex;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Payload byte i of a frame of kind k from station s.
u8 pattern(u8 s, int k, int i) { return u8(s * 31 + k * 7 + i); }

// The three frames as they are on the wire (raw and 802.3) or handed to
// the kernel (cooked: payload only).
int raw_frame(u8* f, const u8* from, const u8* to)
{
    memcpy(f, to, 6);
    memcpy(f + 6, from, 6);
    f[12] = RAW_PROTO >> 8;
    f[13] = RAW_PROTO & 0xff;
    for (int i = 0; i < 100; i++)
        f[14 + i] = pattern(from[5], 0, i);
    return 114;
}
int llc_frame(u8* f, const u8* from, const u8* to)
{
    memcpy(f, to, 6);
    memcpy(f + 6, from, 6);
    f[12] = 0;
    f[13] = 40;  // the length of what follows
    f[14] = 0x42;  // DSAP, SSAP, UI
    f[15] = 0x42;
    f[16] = 0x03;
    for (int i = 3; i < 40; i++)
        f[14 + i] = pattern(from[5], 2, i);
    return 54;
}
int cooked_payload(u8* p, const u8* from)
{
    for (int i = 0; i < 30; i++)
        p[i] = pattern(from[5], 1, i);
    return 30;
}

void send_all(int raw, int cooked)
{
    u8 f[200];
    link_addr to = {};
    to.family = AF_PACKET;
    to.ifindex = ifindex;
    to.protocol = net16(RAW_PROTO);
    int n = raw_frame(f, me, peer);
    EXPECT_EQ(sendto(raw, f, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), n);
    n = llc_frame(f, me, peer);
    EXPECT_EQ(sendto(raw, f, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), n);
    to.protocol = net16(COOKED_PROTO);
    to.halen = 6;
    memcpy(to.addr, peer, 6);
    n = cooked_payload(f, me);
    EXPECT_EQ(sendto(cooked, f, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), n);
}

// Says what a wrong frame looked like, so that a failure can be told apart
// from a stray frame.
void show_wrong(const char* kind, const u8* buf, long n, const link_addr& from)
{
    printf("netwire: wrong %s frame: %ld bytes, type %d, from %02x, starts", kind, n, from.pkt_type,
           from.halen ? from.addr[from.halen - 1] : 0);
    for (long i = 0; i < n && i < 20; i++)
        printf(" %02x", buf[i]);
    printf("\n");
}

// Reads what waits; bits 1, 2, 4 for a correct raw, cooked and 802.3
// frame from the peer; counts a wrong one.
int receive(int raw, int cooked, int llc, int* wrong)
{
    int got = 0;
    u8 buf[1600], want[200];
    link_addr from = {};
    int fl = sizeof(from);
    long n;
    while ((n = recvfrom(raw, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &(fl = sizeof(from)))) > 0) {
        int w = raw_frame(want, peer, me);
        if (n == w && memcmp(buf, want, size_t(w)) == 0 && from.pkt_type == 0)
            got |= 1;
        else
            ++*wrong, show_wrong("raw", buf, n, from);
    }
    while ((n = recvfrom(cooked, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &(fl = sizeof(from)))) > 0) {
        int w = cooked_payload(want, peer);
        // The peer's frame is padded to 60 bytes on the wire: the socket
        // hands up the whole frame's data.
        if (n >= w && memcmp(buf, want, size_t(w)) == 0 && from.halen == 6 && memcmp(from.addr, peer, 6) == 0)
            got |= 2;
        else
            ++*wrong, show_wrong("cooked", buf, n, from);
    }
    while ((n = recvfrom(llc, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &(fl = sizeof(from)))) > 0) {
        int w = llc_frame(want, peer, me);
        if (n >= w && memcmp(buf, want, size_t(w)) == 0)
            got |= 4;
        else
            ++*wrong, show_wrong("802.3", buf, n, from);
    }
    return got;
}

void pause_ms(long ms)
{
    timespec t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

TEST(frames_cross_the_wire_byte_for_byte)
{
    ifreq ifr = {};
    EXPECT_EQ(eth0_ioctl(IOC_IF_GET_FLAGS, &ifr), 0);
    ifr.ifr_flags = u16(ifr.ifr_flags | 1);
    EXPECT_EQ(eth0_ioctl(IOC_IF_SET_FLAGS, &ifr), 0);
    EXPECT_EQ(eth0_ioctl(IOC_IF_GET_INDEX, &ifr), 0);
    ifindex = ifr.ifr_ivalue;
    EXPECT_EQ(eth0_ioctl(IOC_IF_GET_HWADDR, &ifr), 0);
    memcpy(me, ifr.ifr_hwaddr.sa_data, 6);
    memcpy(peer, me, 6);
    bool first = me[5] == 1;
    peer[5] = first ? 2 : 1;
    printf("netwire: station %02x, peer %02x\n", me[5], peer[5]);

    int raw = bound_socket(SOCK_RAW, RAW_PROTO);
    int cooked = bound_socket(SOCK_DGRAM, COOKED_PROTO);
    int llc = bound_socket(SOCK_RAW, LLC_PROTO);
    EXPECT_TRUE(raw >= 0 && cooked >= 0 && llc >= 0);

    int got = 0, wrong = 0, answered = 0, idle = 0;
    for (int round = 0; round < 1200; round++) {
        if (first) {
            if (got == ALL)
                break;
            if (round % 20 == 0)
                send_all(raw, cooked);  // again, until the answer is here
            got |= receive(raw, cooked, llc, &wrong);
        } else {
            // Every complete set is answered; done when the asking side
            // has been quiet for three seconds after an answer.
            int now = receive(raw, cooked, llc, &wrong);
            got |= now;
            if (got == ALL) {
                send_all(raw, cooked);
                answered++;
                got = 0;
            }
            idle = now ? 0 : idle + 1;
            if (answered > 0 && idle >= 60)
                break;
        }
        pause_ms(50);
    }
    printf("netwire: received %d, wrong %d, answered %d\n", got, wrong, answered);
    if (first)
        EXPECT_EQ(got, ALL);
    else
        EXPECT_TRUE(answered > 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
