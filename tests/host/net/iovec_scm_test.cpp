// I/O vectors and control messages over the fake user memory: checking a
// vector, the checksumming copy across split vectors, passed files and
// credentials on sending, and the room left for them on receiving.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/scm.h>
#include <vemox/sock.h>
#include <asm/checksum.h>

namespace {

class Iovec : public ::testing::Test {
protected:
    void SetUp() override { netfake::reset(); }
};

TEST_F(Iovec, LengthsSummingPastTheSignedRangeGiveEmsgsizeBeforeDataMoves)
{
    char a[4];
    iovec user[3] = {{a, 0x40000000}, {a, 0x40000000}, {a, 1}};
    iovec kernel[3];
    msghdr m = {nullptr, 0, user, 3, nullptr, 0, 0};
    char addr[MAX_SOCK_ADDR];
    EXPECT_EQ(verify_iovec(&m, kernel, addr, 0), -EMSGSIZE);

    iovec fine[2] = {{a, 0x40000000}, {a, 0x3fffffff}};
    m = {nullptr, 0, fine, 2, nullptr, 0, 0};
    EXPECT_EQ(verify_iovec(&m, kernel, addr, 0), 0x7fffffff);
    EXPECT_EQ(m.msg_iov, kernel);
    EXPECT_EQ(m.msg_name, nullptr);

    iovec negative[1] = {{a, -1}};
    m = {nullptr, 0, negative, 1, nullptr, 0, 0};
    EXPECT_EQ(verify_iovec(&m, kernel, addr, 0), -EMSGSIZE);
}

TEST_F(Iovec, NamesAreCopiedOnSendingAndOnlyPointedAtOnReceiving)
{
    char name[20] = "sender's name";
    iovec kernel[1];
    char addr[MAX_SOCK_ADDR] = {};
    msghdr m = {name, 20, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(verify_iovec(&m, kernel, addr, 0), 0);
    EXPECT_EQ(m.msg_name, addr);
    EXPECT_STREQ(addr, "sender's name");

    char fresh[MAX_SOCK_ADDR] = {};
    m = {name, 20, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(verify_iovec(&m, kernel, fresh, 1), 0);
    EXPECT_EQ(m.msg_name, fresh);
    EXPECT_EQ(fresh[0], 0);

    m = {name, 129, nullptr, 0, nullptr, 0, 0};
    EXPECT_EQ(verify_iovec(&m, kernel, addr, 0), -EINVAL);
}

TEST_F(Iovec, CopiesConsumeTheVectorAndFaultsStopThem)
{
    char a[3], b[5];
    iovec v[3] = {{a, 3}, {nullptr, 0}, {b, 5}};
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcpy_toiovec(v, data, 6), 0);
    EXPECT_EQ(a[2], 3);
    EXPECT_EQ(b[2], 6);
    EXPECT_EQ(v[0].iov_len, 0);
    EXPECT_EQ(v[2].iov_len, 2);
    EXPECT_EQ(v[2].iov_base, b + 3);

    unsigned char back[8] = {};
    iovec w[2] = {{a, 3}, {b, 5}};
    EXPECT_EQ(memcpy_fromiovecend(back, w, 2, 4), 0);  // not consumed
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[1], 4);
    EXPECT_EQ(back[3], 6);
    EXPECT_EQ(w[0].iov_len, 3);

    fake::fault_begin = b + 1;
    fake::fault_end = b + 2;
    iovec f[2] = {{a, 3}, {b, 5}};
    EXPECT_EQ(memcpy_fromiovec(back, f, 8), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
}

// The checksum of data copied from a vector split at any point equals the
// checksum of the data in one piece.
TEST_F(Iovec, ChecksummingCopyOverSplitVectorsEqualsTheJoinedChecksum)
{
    std::vector<unsigned char> data(37);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 37 + 11);
    for (int offset : {0, 3}) {
        unsigned len = data.size() - offset;
        u32 want = csum_fold(csum_partial(data.data() + offset, len, 0));
        for (int first = 1; first <= 7; first++) {
            for (int second = 1; second <= 7; second++) {
                iovec v[3] = {{data.data(), first},
                              {data.data() + first, second},
                              {data.data() + first + second, (long)data.size() - first - second}};
                std::vector<unsigned char> out(len + 4, 0xEE);
                int csum = 0;
                ASSERT_EQ(csum_partial_copy_fromiovecend(out.data(), v, offset, len, &csum), 0);
                EXPECT_EQ(csum_fold(csum), want) << first << " " << second << " offset " << offset;
                EXPECT_EQ(memcmp(out.data(), data.data() + offset, len), 0);
                EXPECT_EQ(out[len], 0xEE);
            }
        }
    }
}

TEST_F(Iovec, ChecksummingCopyFaultLeavesTheChecksumAlone)
{
    unsigned char data[16] = {1, 2, 3};
    iovec v[2] = {{data, 5}, {data + 5, 11}};
    // The fault hits the byte held back from the first element (the host's
    // checksumming copy itself cannot fault).
    fake::fault_begin = data + 4;
    fake::fault_end = data + 5;
    unsigned char out[16];
    int csum = 1234;
    EXPECT_EQ(csum_partial_copy_fromiovecend(out, v, 0, 16, &csum), -EFAULT);
    EXPECT_EQ(csum, 1234);
    fake::fault_begin = fake::fault_end = nullptr;
}

// ---------------------------------------------------------------------------
// Control messages.

class Scm : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        for (int fd = 0; fd < 260; fd++) {
            netfake::files[fd].f_count = 1;
            netfake::fd_table[fd] = &netfake::files[fd];
        }
    }

    // A control buffer of messages built by the test.
    std::vector<unsigned char> ctl;
    void add(int level, int type, const void* data, unsigned n)
    {
        size_t at = ctl.size();
        ctl.resize(at + CMSG_SPACE(n));
        cmsghdr h = {CMSG_LEN(n), level, type};
        memcpy(&ctl[at], &h, sizeof(h));
        memcpy(&ctl[at + sizeof(h)], data, n);
    }
    int send(scm_cookie* scm, unsigned flags = 0)
    {
        msghdr m = {nullptr, 0, nullptr, 0, ctl.data(), (unsigned)ctl.size(), flags};
        memset(scm, 0, sizeof(*scm));
        return __scm_send(nullptr, &m, scm);
    }
    static std::vector<int> fds(int first, int n)
    {
        std::vector<int> v;
        for (int i = 0; i < n; i++)
            v.push_back(first + i);
        return v;
    }
    int total_refs()
    {
        int n = 0;
        for (auto& f : netfake::files)
            n += f.f_count;
        return n;
    }
};

TEST_F(Scm, RightsAreCountedAndLimitedTo255Files)
{
    int refs = total_refs();
    auto three = fds(0, 3);
    add(SOL_SOCKET, SCM_RIGHTS, three.data(), 12);
    scm_cookie scm;
    ASSERT_EQ(send(&scm), 0);
    ASSERT_NE(scm.fp, nullptr);
    EXPECT_EQ(scm.fp->count, 3);
    EXPECT_EQ(netfake::files[1].f_count, 2);
    __scm_destroy(&scm);
    EXPECT_EQ(scm.fp, nullptr);
    EXPECT_EQ(total_refs(), refs);

    ctl.clear();
    auto many = fds(0, 256);
    add(SOL_SOCKET, SCM_RIGHTS, many.data(), 256 * 4);
    EXPECT_EQ(send(&scm), -EINVAL);
    EXPECT_EQ(total_refs(), refs);

    ctl.clear();
    auto two_hundred = fds(0, 200);
    add(SOL_SOCKET, SCM_RIGHTS, two_hundred.data(), 800);
    add(SOL_SOCKET, SCM_RIGHTS, two_hundred.data(), 800);
    EXPECT_EQ(send(&scm), -EINVAL);
    EXPECT_EQ(scm.fp, nullptr);
    EXPECT_EQ(total_refs(), refs);

    ctl.clear();
    int bad[2] = {1, 290};
    add(SOL_SOCKET, SCM_RIGHTS, bad, 8);
    EXPECT_EQ(send(&scm), -EBADF);
    EXPECT_EQ(total_refs(), refs);
}

TEST_F(Scm, CredentialsMustBe24BytesAndTheCallersOwn)
{
    scm_cookie scm;
    for (unsigned n : {8u, 16u}) {
        ctl.clear();
        scm_creds c[2] = {{100, 1000, 1000}, {}};
        add(SOL_SOCKET, SCM_IDENTITY, c, n);  // messages of 20 and 28 bytes
        EXPECT_EQ(send(&scm), -EINVAL) << n;
    }
    struct { scm_creds c; int privileged; int want; } cases[] = {
        {{100, 1000, 1000}, 0, 0},
        {{101, 1000, 1000}, 0, -EPERM},
        {{100, 0, 1000}, 0, -EPERM},
        {{100, 1000, 0}, 0, -EPERM},
        {{101, 0, 0}, 1, 0},
    };
    for (auto& c : cases) {
        ctl.clear();
        add(SOL_SOCKET, SCM_IDENTITY, &c.c, sizeof(c.c));
        fake::has_capability = c.privileged;
        EXPECT_EQ(send(&scm), c.want) << c.c.pid << " " << c.c.uid << " " << c.c.gid;
        if (!c.want) {
            EXPECT_EQ(scm.creds.pid, c.c.pid);
        }
    }
}

TEST_F(Scm, MalformedMessagesAndForbiddenFlags)
{
    scm_cookie scm;
    int fd = 3;
    add(SOL_SOCKET, SCM_RIGHTS, &fd, 4);
    reinterpret_cast<cmsghdr*>(ctl.data())->cmsg_len = 11;
    EXPECT_EQ(send(&scm), -EINVAL);
    reinterpret_cast<cmsghdr*>(ctl.data())->cmsg_len = 17;  // past the buffer
    EXPECT_EQ(send(&scm), -EINVAL);
    reinterpret_cast<cmsghdr*>(ctl.data())->cmsg_len = 16;
    reinterpret_cast<cmsghdr*>(ctl.data())->cmsg_type = 3;
    EXPECT_EQ(send(&scm), -EINVAL);
    reinterpret_cast<cmsghdr*>(ctl.data())->cmsg_level = 6;  // another level: skipped
    EXPECT_EQ(send(&scm), 0);
    EXPECT_EQ(scm.fp, nullptr);
    ctl.clear();
    add(SOL_SOCKET, SCM_RIGHTS, &fd, 4);
    EXPECT_EQ(send(&scm, MSG_OOB), -EINVAL);
    EXPECT_EQ(netfake::files[3].f_count, 1);
}

class Receive : public Scm {
protected:
    // Files 10.. passed in a cookie.
    void pass(scm_cookie* scm, int n)
    {
        memset(scm, 0, sizeof(*scm));
        scm->fp = static_cast<scm_file_list*>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
        scm->fp->count = n;
        for (int i = 0; i < n; i++) {
            netfake::files[10 + i].f_count++;
            scm->fp->fp[i] = &netfake::files[10 + i];
        }
    }
};

TEST_F(Receive, RoomForTwoOfThreeFilesInstallsTwoAndClosesTheThird)
{
    for (int fd = 200; fd < 260; fd++)
        netfake::fd_table[fd] = nullptr;
    netfake::fds_reserved = 10;
    scm_cookie scm;
    pass(&scm, 3);
    unsigned char room[20];
    msghdr m = {nullptr, 0, nullptr, 0, room, sizeof(room), 0};
    scm_detach_fds(&m, &scm);
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(m.msg_controllen, 0u);
    EXPECT_EQ(m.msg_control, room + 20);
    auto* h = reinterpret_cast<cmsghdr*>(room);
    EXPECT_EQ(h->cmsg_len, 20u);
    EXPECT_EQ(h->cmsg_level, SOL_SOCKET);
    EXPECT_EQ(h->cmsg_type, SCM_RIGHTS);
    int* installed = reinterpret_cast<int*>(room + 12);
    EXPECT_EQ(netfake::fd_table[installed[0]], &netfake::files[10]);
    EXPECT_EQ(netfake::fd_table[installed[1]], &netfake::files[11]);
    // Installed: their own reference; the third: back to the original.
    EXPECT_EQ(netfake::files[10].f_count, 2);
    EXPECT_EQ(netfake::files[12].f_count, 1);
    EXPECT_EQ(scm.fp, nullptr);
}

TEST_F(Receive, RoomOfEightBytesInstallsNone)
{
    netfake::fds_reserved = 10;
    scm_cookie scm;
    pass(&scm, 2);
    unsigned char room[8];
    msghdr m = {nullptr, 0, nullptr, 0, room, sizeof(room), 0};
    scm_detach_fds(&m, &scm);
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(m.msg_controllen, 8u);
    EXPECT_EQ(netfake::files[10].f_count, 1);
    EXPECT_EQ(netfake::files[11].f_count, 1);
}

// The second of two files cannot be installed (no descriptor left, or its
// slot in the control data faults): the first is installed and reported,
// the second closed.
TEST_F(Receive, AFailedInstallStillReportsTheFilesInstalledBeforeIt)
{
    enum { NO_DESCRIPTOR, FAULT } const ways[] = {NO_DESCRIPTOR, FAULT};
    for (auto way : ways) {
        SetUp();
        for (int fd = 200; fd < 260; fd++)
            netfake::fd_table[fd] = nullptr;
        netfake::fds_reserved = way == NO_DESCRIPTOR ? 1 : 10;
        scm_cookie scm;
        pass(&scm, 2);
        unsigned char room[64];
        memset(room, 0, sizeof(room));
        if (way == FAULT) {
            fake::fault_begin = room + 16;
            fake::fault_end = room + 20;
        }
        msghdr m = {nullptr, 0, nullptr, 0, room, sizeof(room), 0};
        scm_detach_fds(&m, &scm);
        fake::fault_begin = fake::fault_end = nullptr;
        EXPECT_TRUE(m.msg_flags & MSG_CTRUNC) << way;
        auto* h = reinterpret_cast<cmsghdr*>(room);
        EXPECT_EQ(h->cmsg_len, 16u) << way;
        EXPECT_EQ(h->cmsg_level, SOL_SOCKET) << way;
        EXPECT_EQ(h->cmsg_type, SCM_RIGHTS) << way;
        EXPECT_EQ(m.msg_control, room + 16) << way;
        EXPECT_EQ(m.msg_controllen, 48u) << way;
        int installed = *reinterpret_cast<int*>(room + 12);
        EXPECT_EQ(netfake::fd_table[installed], &netfake::files[10]) << way;
        EXPECT_EQ(netfake::files[10].f_count, 2) << way;
        EXPECT_EQ(netfake::files[11].f_count, 1) << way;
        EXPECT_EQ(scm.fp, nullptr) << way;
    }
}

TEST_F(Receive, PutCmsgTruncatesToTheRoomLeft)
{
    unsigned char room[16];
    memset(room, 0xEE, sizeof(room));
    msghdr m = {nullptr, 0, nullptr, 0, room, sizeof(room), 0};
    scm_creds c = {1, 2, 3};
    EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SCM_IDENTITY, 12, &c), 0);
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(reinterpret_cast<cmsghdr*>(room)->cmsg_len, 16u);
    EXPECT_EQ(*reinterpret_cast<int*>(room + 12), 1);
    EXPECT_EQ(m.msg_controllen, 0u);
    EXPECT_EQ(m.msg_control, room + 16);

    unsigned char big[40];
    m = {nullptr, 0, nullptr, 0, big, sizeof(big), 0};
    EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SCM_IDENTITY, 12, &c), 0);
    EXPECT_FALSE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(m.msg_controllen, 16u);

    m = {nullptr, 0, nullptr, 0, big, 11, 0};
    EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SCM_IDENTITY, 12, &c), 0);
    EXPECT_TRUE(m.msg_flags & MSG_CTRUNC);
    EXPECT_EQ(m.msg_controllen, 11u);

    fake::fault_begin = big;
    fake::fault_end = big + 1;
    m = {nullptr, 0, nullptr, 0, big, sizeof(big), 0};
    EXPECT_EQ(put_cmsg(&m, SOL_SOCKET, SCM_IDENTITY, 12, &c), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
}

TEST_F(Receive, DuplicatedListsHoldTheirOwnReferences)
{
    scm_cookie scm;
    pass(&scm, 2);
    scm_file_list* dup = scm_fp_dup(scm.fp);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->count, 2);
    EXPECT_EQ(netfake::files[10].f_count, 3);
    __scm_destroy(&scm);
    scm_cookie other = {{}, dup};
    __scm_destroy(&other);
    EXPECT_EQ(netfake::files[10].f_count, 1);
    EXPECT_EQ(scm_fp_dup(nullptr), nullptr);
}

}  // namespace
