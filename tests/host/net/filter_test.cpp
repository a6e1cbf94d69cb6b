// The socket filter: the interpreter over a table of programs run on one
// 64-byte packet, the checker over good and bad programs, and attaching
// through socket option 26 against the option-memory limit.
#include <gtest/gtest.h>
#include <vector>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/filter.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>

namespace {

using prog = std::vector<sock_filter>;

constexpr u16 LD_IMM = 0x00, LDX_IMM = 0x01, ST = 0x02, STX = 0x03, JA = 0x05, RET_K = 0x06, TAX = 0x07,
              RET_A = 0x16, LD_W = 0x20, LD_H = 0x28, LD_B = 0x30, LD_IND_W = 0x40, LD_IND_H = 0x48,
              LD_IND_B = 0x50, LD_MEM = 0x60, LDX_MEM = 0x61, LD_LEN = 0x80, LDX_LEN = 0x81, TXA = 0x87,
              LDX_MSH = 0xb1;

constexpr sock_filter I(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }
constexpr sock_filter RET_ACC = {RET_A, 0, 0, 0};

constexpr int LEN = 64;

class Filter : public ::testing::Test {
protected:
    sk_buff* skb = nullptr;
    netdevice dev{};

    void SetUp() override
    {
        netfake::reset();
        skb_init();
        // 16 bytes of room before the data: a 14-byte link header, then
        // the network header at data.
        skb = alloc_skb(16 + LEN, GFP_KERNEL);
        skb_reserve(skb, 16);
        unsigned char* p = skb_put(skb, LEN);
        for (int i = 0; i < LEN; i++)
            p[i] = (unsigned char)(0x10 + i);
        skb->link_hdr = skb->data - 14;
        for (int i = 0; i < 14; i++)
            skb->link_hdr[i] = (unsigned char)(0xa0 + i);
        skb->network_hdr = skb->data;
        skb->protocol = 0x0008;  // 0x0800 in network order
        skb->pkt_type = PACKET_BROADCAST;
        dev.ifindex = 7;
        skb->dev = &dev;
    }
    void TearDown() override
    {
        skb->dev = nullptr;
        kfree_skb(skb);
    }
    int run(prog p) { return sk_run_filter(skb, p.data(), (int)p.size()); }
};

struct run_case {
    const char* what;
    prog program;
    u32 result;
};

// Bytes of the packet are 0x10 + offset; link header bytes 0xa0 + offset.
const run_case run_cases[] = {
    {"return k keeps that many", {I(RET_K, 96)}, 96},
    {"return 0 drops", {I(RET_K, 0)}, 0},
    {"load immediate", {I(LD_IMM, 1234), RET_ACC}, 1234},
    {"X through TXA", {I(LDX_IMM, 77), I(TXA, 0), RET_ACC}, 77},
    {"A through TAX and back", {I(LD_IMM, 5), I(TAX, 0), I(LD_IMM, 0), I(TXA, 0), RET_ACC}, 5},
    {"store and load scratch", {I(LD_IMM, 9), I(ST, 15), I(LD_IMM, 0), I(LD_MEM, 15), RET_ACC}, 9},
    {"stx and ldx scratch", {I(LDX_IMM, 8), I(STX, 3), I(LDX_IMM, 0), I(LDX_MEM, 3), I(TXA, 0), RET_ACC}, 8},
    {"add k / add X", {I(LD_IMM, 10), I(0x04, 5), I(LDX_IMM, 100), I(0x0c, 0), RET_ACC}, 115},
    {"sub k / sub X", {I(LD_IMM, 10), I(0x14, 3), I(LDX_IMM, 2), I(0x1c, 0), RET_ACC}, 5},
    {"mul keeps the low 32 bits", {I(LD_IMM, 0x10000), I(0x24, 0x10001), RET_ACC}, 0x10000},
    {"mul X", {I(LD_IMM, 6), I(LDX_IMM, 7), I(0x2c, 0), RET_ACC}, 42},
    {"div k unsigned", {I(LD_IMM, 0xfffffffe), I(0x34, 2), RET_ACC}, 0x7fffffff},
    {"div X", {I(LD_IMM, 100), I(LDX_IMM, 7), I(0x3c, 0), RET_ACC}, 14},
    {"div by zero k drops", {I(LD_IMM, 100), I(0x34, 0), I(RET_K, 1)}, 0},
    {"div by zero X drops", {I(LD_IMM, 100), I(LDX_IMM, 0), I(0x3c, 0), I(RET_K, 1)}, 0},
    {"or / and", {I(LD_IMM, 0xf0), I(0x44, 0x0f), I(0x54, 0x3c), RET_ACC}, 0x3c},
    {"or X / and X", {I(LD_IMM, 1), I(LDX_IMM, 6), I(0x4c, 0), I(LDX_IMM, 3), I(0x5c, 0), RET_ACC}, 3},
    {"shift left by k modulo 32", {I(LD_IMM, 1), I(0x64, 33), RET_ACC}, 2},
    {"shift left X", {I(LD_IMM, 1), I(LDX_IMM, 4), I(0x6c, 0), RET_ACC}, 16},
    {"shift right logical", {I(LD_IMM, 0x80000000), I(0x74, 31), RET_ACC}, 1},
    {"shift right X modulo 32", {I(LD_IMM, 0x80), I(LDX_IMM, 36), I(0x7c, 0), RET_ACC}, 8},
    {"negate", {I(LD_IMM, 1), I(0x84, 0), RET_ACC}, 0xffffffff},
    {"jump always", {I(JA, 1), I(RET_K, 1), I(RET_K, 2)}, 2},
    {"jeq k true/false", {I(LD_IMM, 4), I(0x15, 4, 1, 0), I(RET_K, 1), I(RET_K, 2)}, 2},
    {"jgt k unsigned", {I(LD_IMM, 0xffffffff), I(0x25, 1, 0, 1), I(RET_K, 1), I(RET_K, 2)}, 1},
    {"jge X", {I(LD_IMM, 4), I(LDX_IMM, 4), I(0x3d, 0, 1, 0), I(RET_K, 1), I(RET_K, 2)}, 2},
    {"jset k", {I(LD_IMM, 6), I(0x45, 1, 0, 1), I(RET_K, 1), I(RET_K, 2)}, 2},
    {"jeq X / jgt X / jset X", {I(LD_IMM, 5), I(LDX_IMM, 5), I(0x1d, 0, 0, 3), I(0x2d, 0, 2, 0), I(0x4d, 0, 0, 1),
                                I(RET_K, 1), I(RET_K, 2)}, 1},
    {"packet length", {I(LD_LEN, 0), RET_ACC}, LEN},
    {"X packet length", {I(LDX_LEN, 0), I(TXA, 0), RET_ACC}, LEN},
    {"word at length - 4", {I(LD_W, LEN - 4), RET_ACC}, 0x4c4d4e4f},
    {"word at length - 3 drops", {I(LD_W, LEN - 3), I(RET_K, 1)}, 0},
    {"half-word at length - 2", {I(LD_H, LEN - 2), RET_ACC}, 0x4e4f},
    {"half-word at length - 1 drops", {I(LD_H, LEN - 1), I(RET_K, 1)}, 0},
    {"byte at length - 1", {I(LD_B, LEN - 1), RET_ACC}, 0x4f},
    {"byte at length drops", {I(LD_B, LEN), I(RET_K, 1)}, 0},
    {"indexed word", {I(LDX_IMM, 4), I(LD_IND_W, 0), RET_ACC}, 0x14151617},
    {"indexed half-word", {I(LDX_IMM, 60), I(LD_IND_H, 2), RET_ACC}, 0x4e4f},
    {"indexed byte past the end drops", {I(LDX_IMM, 60), I(LD_IND_B, 4), I(RET_K, 1)}, 0},
    // Near the top of the signed range an offset + 4 wraps in 32 bits.
    {"word at k = 2^31 - 2 drops", {I(LD_W, 0x7ffffffe), I(RET_K, 1)}, 0},
    {"half-word at k = 2^31 - 1 drops", {I(LD_H, 0x7fffffff), I(RET_K, 1)}, 0},
    {"word at X + k = 2^31 - 1 drops", {I(LDX_IMM, 0x7ffffff0), I(LD_IND_W, 0xf), I(RET_K, 1)}, 0},
    {"X + k wrapping past 2^31 drops", {I(LDX_IMM, 0x7fffffff), I(LD_IND_W, 2), I(RET_K, 1)}, 0},
    {"ancillary protocol in host order", {I(LD_H, (u32)-4096), RET_ACC}, 0x0800},
    {"ancillary packet type", {I(LD_W, (u32)-4092), RET_ACC}, PACKET_BROADCAST},
    {"ancillary interface index", {I(LD_B, (u32)-4088), RET_ACC}, 7},
    {"other ancillary offset drops", {I(LD_W, (u32)-4084), I(RET_K, 1)}, 0},
    {"last ancillary word drops", {I(LD_W, (u32)-4), I(RET_K, 1)}, 0},
    {"indexed ancillary", {I(LDX_IMM, 8), I(LD_IND_W, (u32)-4096), RET_ACC}, 7},
    {"network-relative word", {I(LD_W, (u32)(SKF_NET_OFF + 4)), RET_ACC}, 0x14151617},
    {"network-relative at the tail drops", {I(LD_W, (u32)(SKF_NET_OFF + LEN - 3)), I(RET_K, 1)}, 0},
    {"network-relative before head drops", {I(LD_B, (u32)(SKF_NET_OFF - 17)), I(RET_K, 1)}, 0},
    {"just below the network area is link-relative, far past the tail",
     {I(LD_B, (u32)(SKF_NET_OFF - 1)), I(RET_K, 1)}, 0},
    {"link-relative half-word", {I(LD_H, (u32)(SKF_LL_OFF + 12)), RET_ACC}, 0xacad},
    {"link-relative past the tail drops", {I(LD_B, (u32)(SKF_LL_OFF + 14 + LEN)), I(RET_K, 1)}, 0},
    {"below the link-relative area drops", {I(LD_B, (u32)(SKF_LL_OFF - 1)), I(RET_K, 1)}, 0},
    {"X = 4 * low nibble of a byte", {I(LDX_MSH, 1), I(TXA, 0), RET_ACC}, 4 * 1},
    {"msh at the length drops", {I(LDX_MSH, LEN), I(RET_K, 1)}, 0},
    {"msh at a negative offset drops", {I(LDX_MSH, (u32)-4096), I(RET_K, 1)}, 0},
    {"unassigned code drops", {I(0xff, 0), I(RET_K, 1)}, 0},
    {"falling off the end drops", {I(LD_IMM, 3)}, 0},
    {"scratch words start at zero", {I(LD_MEM, 0), I(0x04, 0), I(LDX_MEM, 9), I(0x0c, 0), RET_ACC}, 0},
};

TEST_F(Filter, ProgramsOverOnePacket)
{
    for (const run_case& c : run_cases)
        EXPECT_EQ((u32)run(c.program), c.result) << c.what;
}

// A run never sees what an earlier run left in its scratch words.
TEST_F(Filter, ScratchWordsAreZeroedAtEveryRun)
{
    prog fill;
    for (u32 i = 0; i < 16; i++) {
        fill.push_back(I(LD_IMM, 0xdead0000 + i));
        fill.push_back(I(ST, i));
    }
    fill.push_back(I(RET_K, 1));
    prog leak;
    for (u32 i = 0; i < 16; i++) {
        leak.push_back(I(LDX_MEM, i));
        leak.push_back(I(0x4c, 0));
    }
    leak.push_back(RET_ACC);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(run(fill), 1);
        EXPECT_EQ(run(leak), 0);
    }
}

TEST_F(Filter, ALoadWithoutADeviceDropsTheInterfaceIndex)
{
    skb->dev = nullptr;
    EXPECT_EQ(run({I(LD_W, (u32)-4088), RET_ACC}), 0);
}

struct check_case {
    const char* what;
    prog program;
    int result;
};

const check_case check_cases[] = {
    {"a single return", {I(RET_K, 0)}, 0},
    {"return A last", {I(LD_IMM, 1), RET_ACC}, 0},
    {"last not a return", {I(RET_K, 0), I(LD_IMM, 1)}, -EINVAL},
    {"jump to the last instruction", {I(JA, 1), I(RET_K, 1), I(RET_K, 2)}, 0},
    {"jump past the end", {I(JA, 2), I(RET_K, 1), I(RET_K, 2)}, -EINVAL},
    {"jump with k near 2^32", {I(JA, 0xffffffff), I(RET_K, 2)}, -EINVAL},
    {"true branch past the end", {I(0x15, 0, 2, 0), I(RET_K, 1), I(RET_K, 2)}, -EINVAL},
    {"false branch past the end", {I(0x15, 0, 0, 2), I(RET_K, 1), I(RET_K, 2)}, -EINVAL},
    {"both branches inside", {I(0x15, 0, 1, 0), I(RET_K, 1), I(RET_K, 2)}, 0},
    {"store to M[15]", {I(ST, 15), I(RET_K, 0)}, 0},
    {"store to M[16]", {I(ST, 16), I(RET_K, 0)}, -EINVAL},
    {"stx to M[16]", {I(STX, 16), I(RET_K, 0)}, -EINVAL},
    {"load from M[16]", {I(LD_MEM, 16), I(RET_K, 0)}, -EINVAL},
    {"ldx from M[16]", {I(LDX_MEM, 16), I(RET_K, 0)}, -EINVAL},
    {"unassigned codes pass the check", {I(0xff, 0), I(RET_K, 0)}, 0},
    {"no instructions", {}, -EINVAL},
};

TEST(FilterCheck, Programs)
{
    for (const check_case& c : check_cases) {
        prog p = c.program;
        EXPECT_EQ(sk_chk_filter(p.data(), (int)p.size()), c.result) << c.what;
    }
    prog big(4096, I(RET_K, 0));
    EXPECT_EQ(sk_chk_filter(big.data(), 4096), 0);
    big.push_back(I(RET_K, 0));
    EXPECT_EQ(sk_chk_filter(big.data(), 4097), -EINVAL);
}

class FilterAttach : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        skb_init();
        sk_init();
        s = new netfake::fake_socket;
    }
    void TearDown() override { delete s; }
    netfake::fake_socket* s = nullptr;
    int attach(prog& p, int len = -1)
    {
        sock_fprog fprog = {(u16)(len < 0 ? p.size() : len), p.data()};
        return sock_setsockopt(&s->sock, SOL_SOCKET, SO_FILTERATTACH, (char*)&fprog, sizeof(fprog));
    }
    int detach()
    {
        int zero = 0;
        return sock_setsockopt(&s->sock, SOL_SOCKET, SO_FILTERDETACH, (char*)&zero, sizeof(zero));
    }
};

TEST_F(FilterAttach, TheOptionMemoryLimitDecides)
{
    prog fits(1278, I(RET_K, 0));
    prog too_big(1279, I(RET_K, 0));
    EXPECT_EQ(attach(too_big), -ENOMEM);
    EXPECT_EQ(s->sk->filter, nullptr);
    EXPECT_EQ(atomic_read(&s->sk->opt_alloc), 0);
    EXPECT_EQ(attach(fits), 0);
    EXPECT_EQ(atomic_read(&s->sk->opt_alloc), 10232);
    // A replacement needs room beside the program it replaces.
    prog small = {I(RET_K, 5)};
    EXPECT_EQ(attach(small), -ENOMEM);
    EXPECT_EQ(detach(), 0);
    EXPECT_EQ(attach(small), 0);
    EXPECT_EQ(atomic_read(&s->sk->opt_alloc), 16);
}

TEST_F(FilterAttach, ABadProgramLeavesTheOldOneInPlace)
{
    prog good = {I(RET_K, 96)};
    prog bad = {I(LD_IMM, 1)};
    EXPECT_EQ(attach(good), 0);
    socket_filter* old = s->sk->filter;
    EXPECT_EQ(attach(bad), -EINVAL);
    EXPECT_EQ(s->sk->filter, old);
    EXPECT_EQ(atomic_read(&s->sk->opt_alloc), 16);
    prog none;
    EXPECT_EQ(attach(none, 0), -EINVAL);
    prog huge(4097, I(RET_K, 0));
    EXPECT_EQ(attach(huge, 4097), -EINVAL);  // the count is 16 bits: 4097 fits
    sock_fprog null_prog = {1, nullptr};
    EXPECT_EQ(sock_setsockopt(&s->sock, SOL_SOCKET, SO_FILTERATTACH, (char*)&null_prog, sizeof(null_prog)),
              -EINVAL);
    EXPECT_EQ(s->sk->filter, old);
    EXPECT_EQ(detach(), 0);
    EXPECT_EQ(detach(), -ENOENT);
    EXPECT_EQ(atomic_read(&s->sk->opt_alloc), 0);
}

// The receive admission runs the program: 0 drops, less than the length
// trims.
TEST_F(FilterAttach, ReceiveAdmissionDropsAndTrims)
{
    prog keep4 = {I(LD_B, 0), I(0x15, 'x', 0, 1), I(RET_K, 0), I(RET_K, 4)};
    ASSERT_EQ(attach(keep4), 0);
    sk_buff* a = alloc_skb(16, GFP_KERNEL);
    memcpy(skb_put(a, 10), "xxxxxxxxxx", 10);
    EXPECT_LT(sock_queue_recv(s->sk, a), 0);
    kfree_skb(a);
    sk_buff* b = alloc_skb(16, GFP_KERNEL);
    memcpy(skb_put(b, 10), "abcdefghij", 10);
    EXPECT_EQ(sock_queue_recv(s->sk, b), 0);
    EXPECT_EQ(b->len, 4u);
    EXPECT_EQ(skb_queue_len(&s->sk->recv_queue), 1u);
}

}  // namespace
