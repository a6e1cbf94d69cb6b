// select and poll: ask every requested file's poll operation for its
// readiness, registering the caller on the files' wait queues during the
// first pass, and sleep until a queue wakes it, the time-out passes or a
// signal arrives.
//
// Locking: the scans run under the big kernel lock, dropped while the task
// sleeps in schedule_timeout. The task is marked interruptible before each
// scan, so a wake-up that arrives during a scan makes the next sleep
// return at once. The wait table's file references keep the polled files
// alive across the sleeps.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/time.h>
#include <vemox/export.h>

namespace {

constexpr unsigned long STICKY_TIMEOUTS = 0x4000000;  // personality: never write the time back

// A chain of empty pages with room for n entries (at least one page), or
// null when a page cannot be had.
poll_table_struct* alloc_wait(int n)
{
    poll_table_struct* head = nullptr;
    do {
        auto* p = reinterpret_cast<poll_table_struct*>(__get_free_page(GFP_KERNEL));
        if (!p) {
            while (head) {
                poll_table_struct* next = head->next;
                free_page(reinterpret_cast<unsigned long>(head));
                head = next;
            }
            return nullptr;
        }
        p->next = head;
        p->nr = 0;
        p->entry = reinterpret_cast<poll_table_entry*>(p + 1);
        head = p;
        n -= static_cast<int>(__MAX_POLL_TABLE_ENTRIES);
    } while (n > 0);
    return head;
}

// Takes every link off its queue and drops every file reference, last
// entry first, then frees the pages.
void free_wait(poll_table_struct* p)
{
    while (p) {
        poll_table_entry* entry = p->entry + p->nr;
        while (p->nr > 0) {
            p->nr--;
            entry--;
            remove_wait_queue(entry->wait_address, &entry->wait);
            fput(entry->filp);
        }
        poll_table_struct* next = p->next;
        free_page(reinterpret_cast<unsigned long>(p));
        p = next;
    }
}

unsigned table_entries(const poll_table_struct* p)
{
    unsigned n = 0;
    for (; p; p = p->next)
        n += p->nr;
    return n;
}

// The file's readiness, registering through wait when it is not null. The
// table has room for one entry per polled file: an operation that
// registers on more than one queue is a bug worth hearing of.
unsigned file_poll(file* f, poll_table_struct* wait)
{
    if (!f->f_op || !f->f_op->poll)
        return DEFAULT_POLLMASK;
    unsigned before = wait ? table_entries(wait) : 0;
    unsigned mask = f->f_op->poll(f, wait);
    if (wait && table_entries(wait) > before + 1)
        printk(KERN_ERR "select: a poll operation registered on more than one queue\n");
    return mask;
}

// The three requested sets and the three result sets, each of nwords
// words, in one allocation.
struct fd_sets {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

inline bool bit_set(const unsigned long* set, int i) { return (set[i / 32] >> (i % 32)) & 1; }
inline void set_bit_in(unsigned long* set, int i) { set[i / 32] |= 1UL << (i % 32); }

// The highest requested descriptor + 1, or -9 when one of them is not open.
int max_select_fd(int n, const fd_sets& fds)
{
    files_table* files = current->files;
    int max = -1;
    int word = (n - 1) / 32;
    if (n <= 0)
        return 0;
    for (int k = word; k >= 0; k--) {
        unsigned long set = fds.in[k] | fds.out[k] | fds.ex[k];
        if (k == word && n % 32)
            set &= (1UL << (n % 32)) - 1;
        if (!set)
            continue;
        unsigned long open = files->open_fds->fds_bits[k];
        if (set & ~open)
            return -EBADF;
        if (max < 0) {
            int top = 31;
            while (!((set >> top) & 1))
                top--;
            max = k * 32 + top;
        }
    }
    return max + 1;
}

int do_select(int n, const fd_sets& fds, long* timeout)
{
    poll_table_struct* wait_table = nullptr;
    poll_table_struct* wait;
    int retval;
    long t = *timeout;

    kernel_lock_guard k;
    retval = max_select_fd(n, fds);
    if (retval < 0)
        goto out;
    n = retval;
    retval = -ENOMEM;
    if (t) {
        wait_table = alloc_wait(n);
        if (!wait_table)
            goto out;
    }
    wait = wait_table;
    retval = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        for (int i = 0; i < n; i++) {
            bool want_in = bit_set(fds.in, i), want_out = bit_set(fds.out, i), want_ex = bit_set(fds.ex, i);
            if (!want_in && !want_out && !want_ex)
                continue;
            file* f = fcheck(static_cast<unsigned>(i));
            unsigned mask = f ? file_poll(f, wait) : POLLNVAL;
            if ((mask & POLLIN_SET) && want_in) {
                set_bit_in(fds.res_in, i);
                retval++;
                wait = nullptr;
            }
            if ((mask & POLLOUT_SET) && want_out) {
                set_bit_in(fds.res_out, i);
                retval++;
                wait = nullptr;
            }
            if ((mask & POLLEX_SET) && want_ex) {
                set_bit_in(fds.res_ex, i);
                retval++;
                wait = nullptr;
            }
        }
        // Registration happens in the first pass only.
        wait = nullptr;
        if (retval || !t || signal_pending(current))
            break;
        t = schedule_timeout(t);
    }
    current->state = TASK_RUNNING;

out:
    if (wait_table)
        free_wait(wait_table);
    k.unlock();
    *timeout = t;
    return retval;
}

int do_poll(unsigned int nfds, pollfd* fds, poll_table_struct* wait, long timeout)
{
    int count = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        for (unsigned int k = 0; k < nfds; k++) {
            unsigned mask = 0;
            int fd = fds[k].fd;
            if (fd >= 0) {
                file* f = fcheck(static_cast<unsigned>(fd));
                mask = POLLNVAL;
                if (f) {
                    mask = file_poll(f, wait);
                    // Errors and hang-ups are reported whether asked or not.
                    mask &= static_cast<unsigned short>(fds[k].events) | POLLERR | POLLHUP;
                }
                if (mask) {
                    wait = nullptr;
                    count++;
                }
            }
            fds[k].revents = static_cast<short>(mask);
        }
        wait = nullptr;
        if (count || !timeout || signal_pending(current))
            break;
        timeout = schedule_timeout(timeout);
    }
    current->state = TASK_RUNNING;
    return count;
}

}  // namespace

void __pollwait(file* filp, waitqueue** wait_address, poll_table_struct* p)
{
    while (p && p->nr >= __MAX_POLL_TABLE_ENTRIES)
        p = p->next;
    // Sized for one entry per polled file: full only when a poll operation
    // registered on more than one queue. Never overrun the pages.
    if (!p) {
        printk(KERN_ERR "__pollwait: wait table full\n");
        return;
    }
    poll_table_entry* entry = p->entry + p->nr;
    filp->f_count++;
    entry->filp = filp;
    entry->wait_address = wait_address;
    entry->wait.task = current;
    entry->wait.next = nullptr;
    add_wait_queue(wait_address, &entry->wait);
    p->nr++;
}

extern "C" long sys_select(int n, void* inp, void* outp, void* exp, timeval* tvp)
{
    long timeout = POLL_INFINITE;
    int ret;
    unsigned size;
    char* bits;
    fd_sets fds;
    void* const user[3] = {inp, outp, exp};

    if (tvp) {
        timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        ret = select_timeout_ticks(tv.tv_sec, tv.tv_usec, &timeout);
        if (ret)
            return ret;
    }

    if (n < 0)
        return -EINVAL;
    if (n > current->files->max_fdset)
        n = current->files->max_fdset;

    size = ((static_cast<unsigned>(n) + 31) / 32) * 4;
    bits = static_cast<char*>(kmalloc(size ? 6 * size : 4, GFP_KERNEL));
    if (!bits)
        return -ENOMEM;
    {
        unsigned long** sets[6] = {&fds.in, &fds.out, &fds.ex, &fds.res_in, &fds.res_out, &fds.res_ex};
        for (int k = 0; k < 6; k++)
            *sets[k] = reinterpret_cast<unsigned long*>(bits + k * size);
    }
    ret = -EFAULT;
    for (int k = 0; k < 3; k++) {
        unsigned long* set = k == 0 ? fds.in : k == 1 ? fds.out : fds.ex;
        if (user[k]) {
            if (!access_ok_write(user[k], size) || copy_from_user(set, user[k], size))
                goto out;
        } else {
            memset(set, 0, size);
        }
    }
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, fds, &timeout);

    if (tvp && !(current->personality & STICKY_TIMEOUTS)) {
        timeval left;
        select_timeout_left(timeout, &left.tv_sec, &left.tv_usec);
        (void)copy_to_user(tvp, &left, sizeof(left));
    }

    if (ret < 0)
        goto out;
    // A restarted call must find the sets as they were; a time-out hands
    // back the empty result sets like any other answer.
    if (!ret && signal_pending(current)) {
        ret = -ERESTARTNOHAND;
        goto out;
    }
    for (int k = 0; k < 3; k++) {
        unsigned long* res = k == 0 ? fds.res_in : k == 1 ? fds.res_out : fds.res_ex;
        if (user[k] && copy_to_user(user[k], res, size)) {
            ret = -EFAULT;
            break;
        }
    }
out:
    kfree(bits);
    return ret;
}

extern "C" long sys_poll(pollfd* ufds, unsigned int nfds, long timeout_ms)
{
    int err;
    long timeout;
    poll_table_struct* wait = nullptr;
    pollfd* fds = nullptr;
    unsigned size;

    kernel_lock_guard k;
    err = -EINVAL;
    if (nfds > static_cast<unsigned>(current->files->max_fds))
        goto out;

    timeout = poll_timeout_ticks(static_cast<int>(timeout_ms));

    err = -ENOMEM;
    if (timeout) {
        wait = alloc_wait(static_cast<int>(nfds));
        if (!wait)
            goto out;
    }
    size = nfds * sizeof(pollfd);
    fds = static_cast<pollfd*>(kmalloc(size ? size : sizeof(pollfd), GFP_KERNEL));
    if (!fds)
        goto out;
    err = -EFAULT;
    if (copy_from_user(fds, ufds, size))
        goto out;

    err = do_poll(nfds, fds, wait, timeout);

    for (unsigned k = 0; k < nfds; k++)
        (void)put_user(fds[k].revents, &ufds[k].revents);
    if (!err && signal_pending(current))
        err = -EINTR;
out:
    if (fds)
        kfree(fds);
    if (wait)
        free_wait(wait);
    return err;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__pollwait);
}  // namespace
