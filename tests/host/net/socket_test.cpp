// The socket layer without a family of the system: creation and the
// module request for a missing family, the dispatcher's own errors,
// addresses between user and kernel, registration, descriptors of a
// stand-in family, the lengths and passed files a family's send and receive
// see, and asynchronous notification.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "net_fakes.h"
#include "socket_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/fasync.h>
#include <vemox/scm.h>
#include <vemox/slab.h>


extern "C" int sys_socket(int family, int type, int protocol);
extern "C" int sys_close(unsigned int fd);
extern "C" int sys_sendto(int fd, void* buff, size_t len, unsigned flags, sockaddr* addr, int addr_len);
extern "C" int sys_recvfrom(int fd, void* ubuf, size_t size, unsigned flags, sockaddr* addr, int* addr_len);

namespace {

int creates;
int create_result;
int releases;

int fake_release(socket*, socket*)
{
    releases++;
    return 0;
}

socket_ops fake_ops = {
    29, sock_no_dup, fake_release, sock_no_bind, sock_no_connect, sock_no_socketpair, sock_no_accept,
    sock_no_getname, sock_no_poll, sock_no_ioctl, sock_no_listen, sock_no_shutdown, sock_no_setsockopt,
    sock_no_getsockopt, sock_no_fcntl, sock_no_sendmsg, sock_no_recvmsg,
};

int fake_create(socket* sock, int)
{
    creates++;
    if (create_result)
        return create_result;
    sock->ops = &fake_ops;
    return 0;
}

family_ops fake_family = {29, fake_create};

class Socket : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        netfake::module_requests.clear();
        netfake::on_request = nullptr;
        netfake::signals_sent.clear();
        creates = create_result = releases = 0;
        for (auto& f : net_families)
            f = nullptr;
        netfake::fds_reserved = 10;
    }
};

TEST_F(Socket, AMissingFamilyIsRequestedOnceByNumberUpTo31)
{
    socket* s = nullptr;
    EXPECT_EQ(sock_create(31, SOCK_STREAM, 0, &s), -EINVAL);
    ASSERT_EQ(netfake::module_requests.size(), 1u);
    EXPECT_EQ(netfake::module_requests[0], "net-pf-31");
    for (int family : {32, 1000, -1})
        EXPECT_EQ(sock_create(family, SOCK_STREAM, 0, &s), -EINVAL);
    EXPECT_EQ(netfake::module_requests.size(), 1u);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(sockets_in_use, 0);
}

TEST_F(Socket, AFamilyLoadedByTheRequestIsUsed)
{
    netfake::on_request = [](const char*) { sock_register(&fake_family); };
    socket* s = nullptr;
    ASSERT_EQ(sock_create(29, SOCK_DGRAM, 3, &s), 0);
    EXPECT_EQ(netfake::module_requests.size(), 1u);
    EXPECT_EQ(s->type, SOCK_DGRAM);
    EXPECT_EQ(s->state, SS_UNCONNECTED);
    EXPECT_EQ(s->inode->i_mode, 0xC1FF);
    EXPECT_TRUE(s->inode->i_sock);
    EXPECT_EQ(socki_lookup(s->inode), s);
    EXPECT_EQ(sockets_in_use, 1);
    sock_release(s);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(sockets_in_use, 0);
    EXPECT_EQ(netfake::inodes_live, 0);
}

TEST_F(Socket, TypesAndProtocolsAreCheckedForRegisteredFamilies)
{
    sock_register(&fake_family);
    socket* s;
    for (int type : {0, 6, 9, 11})
        EXPECT_EQ(sock_create(29, type, 0, &s), -EINVAL) << type;
    EXPECT_EQ(sock_create(29, SOCK_STREAM, -1, &s), -EINVAL);
    EXPECT_EQ(creates, 0);
    for (int type : {1, 2, 3, 4, 5, 10}) {
        ASSERT_EQ(sock_create(29, type, 0, &s), 0) << type;
        sock_release(s);
    }
    // A family's refusal releases the new socket.
    create_result = -EOPNOTSUPP;
    EXPECT_EQ(sock_create(29, SOCK_STREAM, 0, &s), -EOPNOTSUPP);
    EXPECT_EQ(sockets_in_use, 0);
    EXPECT_EQ(netfake::inodes_live, 0);
    EXPECT_TRUE(netfake::module_requests.empty());
}

TEST_F(Socket, RegistrationBounds)
{
    family_ops high = {32, fake_create};
    EXPECT_EQ(sock_register(&high), -ENOBUFS);
    EXPECT_EQ(netfake::count("<2>protocol 32 >= NPROTO(32)\n"), 1);
    EXPECT_EQ(sock_unregister(32), -1);
    EXPECT_EQ(sock_register(&fake_family), 0);
    EXPECT_EQ(net_families[29], &fake_family);
    EXPECT_EQ(sock_unregister(29), 0);
    EXPECT_EQ(net_families[29], nullptr);
}

TEST_F(Socket, CallNumbersOutsideTheTableNeverTouchTheArguments)
{
    unsigned long args[6] = {};
    fake::fault_begin = args;
    fake::fault_end = args + 6;
    EXPECT_EQ(sys_socketcall(0, args), -EINVAL);
    EXPECT_EQ(sys_socketcall(18, args), -EINVAL);
    EXPECT_EQ(sys_socketcall(1, args), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
    args[0] = 32;
    args[1] = SOCK_STREAM;
    EXPECT_EQ(sys_socketcall(1, args), -EINVAL);
    EXPECT_TRUE(netfake::module_requests.empty());
}

TEST_F(Socket, AddressesToTheUserGetTheFullLength)
{
    char kaddr[16] = "0123456789abcde";
    char ubuf[16] = {};
    int ulen = 4;
    EXPECT_EQ(move_addr_to_user(kaddr, 16, ubuf, &ulen), 0);
    EXPECT_EQ(ulen, 16);
    EXPECT_EQ(memcmp(ubuf, "0123", 4), 0);
    EXPECT_EQ(ubuf[4], 0);
    ulen = -1;
    EXPECT_EQ(move_addr_to_user(kaddr, 16, ubuf, &ulen), -EINVAL);
    // Both lengths above 128: refused before anything is copied.
    char big[256] = {};
    ulen = 200;
    EXPECT_EQ(move_addr_to_user(big, 200, ubuf, &ulen), -EINVAL);
    EXPECT_EQ(ulen, 200);
    fake::fault_begin = &ulen;
    fake::fault_end = &ulen + 1;
    EXPECT_EQ(move_addr_to_user(kaddr, 16, ubuf, &ulen), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;

    char into[128];
    for (int len : {129, -1})
        EXPECT_EQ(move_addr_to_kernel(ubuf, len, into), -EINVAL) << len;
    EXPECT_EQ(move_addr_to_kernel(nullptr, 0, into), 0);
    fake::fault_begin = ubuf + 8;
    fake::fault_end = ubuf + 9;
    EXPECT_EQ(move_addr_to_kernel(ubuf, 16, into), -EFAULT);
    fake::fault_begin = fake::fault_end = nullptr;
}

TEST_F(Socket, DescriptorsOfSocketsAndTheirRelease)
{
    sock_register(&fake_family);
    int fd = sys_socket(29, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    file* f = fcheck(fd);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode, FMODE_READ | FMODE_WRITE);
    EXPECT_EQ(f->f_flags, O_RDWR);
    socket* s = socki_lookup(f->f_dentry->d_inode);
    EXPECT_EQ(s->file, f);
    EXPECT_EQ(s->inode->i_count, 2u);
    int err = 0;
    EXPECT_EQ(sockfd_lookup(fd, &err), s);
    fput(f);
    EXPECT_EQ(sockfd_lookup(fd + 1, &err), nullptr);
    EXPECT_EQ(err, -EBADF);
    EXPECT_EQ(f->f_op->llseek(f, 0, 0), -ESPIPE);
    EXPECT_EQ(f->f_op->read(f, nullptr, 0, &f->f_pos), 0);
    EXPECT_EQ(f->f_op->open(f->f_dentry->d_inode, f), -ENXIO);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(sockets_in_use, 0);
    EXPECT_EQ(netfake::inodes_live, 0);
}

// What the stand-in family's send and receive were given, and what its
// receive does: take one file into the cookie (as a receive that moved a
// message's files out), then return the set result.
int seen_size;
long seen_iov_len;
int recv_result;
file* recv_takes;

int recording_sendmsg(socket*, msghdr* m, int size, scm_cookie*)
{
    seen_size = size;
    seen_iov_len = m->msg_iov[0].iov_len;
    return 0;
}

int taking_recvmsg(socket*, msghdr* m, int size, int, scm_cookie* scm)
{
    seen_size = size;
    seen_iov_len = m->msg_iov[0].iov_len;
    if (recv_takes) {
        scm->fp = static_cast<scm_file_list*>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
        scm->fp->count = 1;
        scm->fp->fp[0] = recv_takes;
        recv_takes->f_count++;
    }
    return recv_result;
}

TEST_F(Socket, LengthsPastAnIntReachTheFamilyAsTheLargestInt)
{
    fake_ops.sendmsg = recording_sendmsg;
    fake_ops.recvmsg = taking_recvmsg;
    sock_register(&fake_family);
    int fd = sys_socket(29, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    file* f = fcheck(fd);
    char buf[16];
    for (size_t len : {size_t(0x7fffffff), size_t(0x80000000), size_t(0xffffffff)}) {
        const int want = 0x7fffffff;
        seen_size = seen_iov_len = 0;
        EXPECT_EQ(sys_sendto(fd, buf, len, 0, nullptr, 0), 0);
        EXPECT_EQ(seen_size, want);
        EXPECT_EQ(seen_iov_len, want);
        seen_size = seen_iov_len = 0;
        EXPECT_EQ(sys_recvfrom(fd, buf, len, 0, nullptr, nullptr), 0);
        EXPECT_EQ(seen_size, want);
        EXPECT_EQ(seen_iov_len, want);
        seen_size = seen_iov_len = 0;
        EXPECT_EQ(f->f_op->read(f, buf, len, &f->f_pos), 0);
        EXPECT_EQ(seen_size, want);
        EXPECT_EQ(seen_iov_len, want);
        seen_size = seen_iov_len = 0;
        EXPECT_EQ(f->f_op->write(f, buf, len, &f->f_pos), 0);
        EXPECT_EQ(seen_size, want);
        EXPECT_EQ(seen_iov_len, want);
    }
    EXPECT_EQ(sys_close(fd), 0);
    fake_ops.sendmsg = sock_no_sendmsg;
    fake_ops.recvmsg = sock_no_recvmsg;
}

// Files a receive took out of its message and then failed on are closed by
// every way of receiving: no list is left that nothing refers to.
TEST_F(Socket, AFailedReceiveClosesTheFilesItTook)
{
    fake_ops.recvmsg = taking_recvmsg;
    sock_register(&fake_family);
    int fd = sys_socket(29, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    file* f = fcheck(fd);
    file passed{};
    passed.f_count = 1;
    recv_takes = &passed;
    recv_result = -EFAULT;
    int blocks = netfake::kmalloc_live;
    char buf[16];
    EXPECT_EQ(sys_recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr), -EFAULT);
    EXPECT_EQ(passed.f_count, 1);
    EXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), &f->f_pos), -EFAULT);
    EXPECT_EQ(passed.f_count, 1);
    EXPECT_EQ(netfake::kmalloc_live, blocks);
    recv_takes = nullptr;
    recv_result = 0;
    EXPECT_EQ(sys_close(fd), 0);
    fake_ops.recvmsg = sock_no_recvmsg;
}

TEST_F(Socket, AsynchronousNotificationFollowsTheSocketFlags)
{
    socket s{};
    EXPECT_EQ(sock_wake_async(nullptr, 0, 1), -1);
    EXPECT_EQ(sock_wake_async(&s, 0, 1), -1);
    fasync_struct fa{};
    s.async_list = &fa;
    s.flags = SO_WAITDATA;
    EXPECT_EQ(sock_wake_async(&s, 1, 1), 0);  // a reader waits: nothing
    EXPECT_EQ(sock_wake_async(&s, 2, 2), 0);  // no writer out of space: nothing
    EXPECT_TRUE(netfake::signals_sent.empty());
    s.flags = SO_NOSPACE;
    sock_wake_async(&s, 1, 1);
    sock_wake_async(&s, 2, 2);
    EXPECT_EQ(s.flags, 0u);
    sock_wake_async(&s, 3, 0);
    sock_wake_async(&s, 0, 4);
    sock_wake_async(&s, 9, 0);
    std::vector<int> want = {SIGIO, SIGIO, SIGURG, SIGIO};
    EXPECT_EQ(netfake::signals_sent, want);
}

TEST_F(Socket, SocketCountText)
{
    sockets_in_use = 7;
    char buf[64];
    char* start = nullptr;
    EXPECT_EQ(socket_get_info(buf, &start, 0, 64), 16);
    EXPECT_EQ(std::string(buf), "sockets: used 7\n");
    EXPECT_EQ(socket_get_info(buf, &start, 9, 3), 3);
    EXPECT_EQ(start, buf + 9);
    EXPECT_EQ(socket_get_info(buf, &start, 16, 10), 0);
    EXPECT_EQ(start, buf);
    sockets_in_use = 0;
}

}  // namespace
