#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "net_fakes.h"
#include <asm/semaphore.h>
#include "../fakes/kernel_fakes.h"
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/inet.h>
#include <asm/hardirq.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>

namespace netfake {
std::string log;
int kmalloc_live;
int kmalloc_fail;
int kmalloc_last_mask;
void (*on_sleeping_kmalloc)();
std::vector<int> cache_alloc_masks;
int timers_added;
timer_list* last_timer;
int wake_asyncs;
task_struct task;
file files[NFILES];
file* fd_table[NFILES];
int fds_reserved;

void reset()
{
    fake::reset();
    log.clear();
    cache_alloc_masks.clear();
    kmalloc_fail = 0;
    on_sleeping_kmalloc = nullptr;
    timers_added = 0;
    last_timer = nullptr;
    wake_asyncs = 0;
    memset(&task, 0, sizeof(task));
    task.pid = 100;
    task.pgrp = 100;
    task.uid = task.euid = task.suid = 1000;
    task.gid = task.egid = task.sgid = 1000;
    fake::current_task = &task;
    memset(files, 0, sizeof(files));
    for (auto& f : fd_table)
        f = nullptr;
    fds_reserved = 0;
    extern void clear_reserved();
    clear_reserved();
}

int count(const std::string& text)
{
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
        n++;
    return n;
}

fake_socket::fake_socket()
{
    sock.type = SOCK_DGRAM;
    sock.state = SS_UNCONNECTED;
    sk = sk_alloc(AF_UNIX, GFP_KERNEL, 1);
    sock_init_data(&sock, sk);
}

fake_socket::~fake_socket()
{
    skb_queue_purge(&sk->recv_queue);
    sk->dead = 1;
    sk_free(sk);
}

}  // namespace netfake

namespace fake {
task_struct* current_task = &netfake::task;
int this_cpu;
}  // namespace fake

// ---------------------------------------------------------------------------
// Allocation.

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t, unsigned long, kmem_ctor_t ctor, kmem_ctor_t)
{
    auto* c = new kmem_cache{};
    c->name = name;
    c->asked_size = size;
    c->constructor = ctor;
    return c;
}

void* kmem_cache_alloc(kmem_cache* c, int mask)
{
    netfake::cache_alloc_masks.push_back(mask);
    if (netfake::kmalloc_fail)
        return nullptr;
    void* p = malloc(c->asked_size);
    memset(p, 0xA5, c->asked_size);  // what an object's earlier life may leave
    if (c->constructor)
        c->constructor(p, c, 0);
    return p;
}

void kmem_cache_free(kmem_cache*, void* p) { free(p); }

void* kmalloc(size_t size, int flags)
{
    netfake::kmalloc_last_mask = flags;
    if (netfake::on_sleeping_kmalloc && (flags & __GFP_WAIT))
        netfake::on_sleeping_kmalloc();
    if (netfake::kmalloc_fail)
        return nullptr;
    netfake::kmalloc_live++;
    return malloc(size ? size : 1);
}

void kfree(const void* p)
{
    if (p) {
        netfake::kmalloc_live--;
        free(const_cast<void*>(p));
    }
}

void kfree_s(const void* p, size_t) { kfree(p); }

// ---------------------------------------------------------------------------
// Messages.

int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    netfake::log += buf;
    return n;
}

void panic(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    throw netfake::panic_error{buf};
}

// ---------------------------------------------------------------------------
// Time, bottom halves, waiting.

volatile unsigned long jiffies = 1000;
// TCP keepalive bookkeeping, for the tests that do not link TCP.
[[gnu::weak]] void tcp_set_keepalive(sock*, int) {}
void add_timer(timer_list* t)
{
    netfake::timers_added++;
    netfake::last_timer = t;
}
int del_timer(timer_list*) { return 0; }
void synchronize_bh() {}
// The registry's and the configuration lock's semaphores are never
// contended in these tests.
extern "C" void __down(semaphore*) {}
extern "C" void __up(semaphore*) {}
void start_bh_atomic() {}
void end_bh_atomic() {}
void synchronize_irq() {}
void add_wait_queue(waitqueue**, waitqueue*) {}
void remove_wait_queue(waitqueue**, waitqueue*) {}
void schedule()
{
    fake::sleeps++;
    if (fake::on_sleep)
        fake::on_sleep();
    else
        netfake::task.sigpending = 1;
}
void __pollwait(file*, waitqueue**, poll_table_struct*) {}

// ---------------------------------------------------------------------------
// Descriptors.

file* fcheck(unsigned int fd) { return fd < (unsigned)netfake::NFILES ? netfake::fd_table[fd] : nullptr; }

namespace netfake {
int inodes_live;
}

inode* get_empty_inode()
{
    auto* i = new inode{};
    i->i_count = 1;
    i->i_nlink = 1;
    netfake::inodes_live++;
    return i;
}

void iput(inode* i)
{
    if (i && --i->i_count == 0) {
        netfake::inodes_live--;
        delete i;
    }
}

// A new file holds one reference, as the file layer's do.
file* get_empty_filp()
{
    auto* f = new file{};
    f->f_count = 1;
    return f;
}
void put_filp(file* f) { delete f; }
dentry* d_alloc_root(inode* i, dentry*)
{
    auto* d = new dentry{};
    d->d_inode = i;
    d->d_count = 1;
    return d;
}

// The last reference of a file made by the socket layer releases it as
// the file layer would: release operation, then the entry and its inode.
void fput(file* f)
{
    if (--f->f_count || !f->f_dentry)
        return;
    dentry* d = f->f_dentry;
    if (f->f_op && f->f_op->release)
        f->f_op->release(d->d_inode, f);
    iput(d->d_inode);
    delete d;
    delete f;
}

static bool reserved[netfake::NFILES];
namespace netfake {
void clear_reserved()
{
    for (auto& r : reserved)
        r = false;
}
}  // namespace netfake

int get_unused_fd()
{
    if (netfake::fds_reserved <= 0)
        return -EMFILE;
    for (int fd = 0; fd < netfake::NFILES; fd++)
        if (!netfake::fd_table[fd] && !reserved[fd]) {
            netfake::fds_reserved--;
            reserved[fd] = true;
            return fd;
        }
    return -EMFILE;
}

void put_unused_fd(unsigned int fd)
{
    reserved[fd] = false;
    netfake::fds_reserved++;
}

void fd_install(unsigned int fd, file* f) { netfake::fd_table[fd] = f; }


// ---------------------------------------------------------------------------
// Tests without the device layer find no device.

[[gnu::weak]] netdevice* dev_get(const char*) { return nullptr; }

// ARP's late resolution, for the tests that do not link the IPv4 stack: a
// frame needing it is dropped.
#include <vemox/inet.h>
[[gnu::weak]] int arp_find(unsigned char*, sk_buff* skb)
{
    kfree_skb(skb);
    return 1;
}

// The IPv4 start-up, for the tests that do not link the IPv4 stack.
[[gnu::weak]] void inet_proto_init(net_proto*) {}

// Reassembly's byte count, for the tests that do not link the IPv4 stack.
[[gnu::weak]] atomic_t ip_frag_mem;
