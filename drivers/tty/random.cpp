// /dev/random and /dev/urandom, their ioctls, the event hooks the drivers
// call, and the start-up of the pool.
#include <vemox/random.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/capability.h>
#include <vemox/timer.h>
#include <vemox/poll.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include "random_internal.h"
#include "reader_wait.h"
#include <vemox/export.h>

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace {

constexpr int IRQ_STATES = 224;
constexpr int BLKDEV_STATES = 255;
timer_rand_state* irq_timer_state[IRQ_STATES];
timer_rand_state* blkdev_timer_state[BLKDEV_STATES];
unsigned char last_scancode;

void wake_readers_if_ready()
{
    if (random_pool->entropy_count >= 8) {
        wake_up_interruptible(&random_read_wait);
        wake_up_interruptible(&random_poll_wait);
    }
}

// Mixes user bytes into the pool, 64 at a time, each chunk as word pairs
// from its last pair down; credits nothing.
ssize_t mix_user_bytes(const char* buffer, size_t count)
{
    ssize_t ret = 0;
    u32 buf[16];
    while (count > 0) {
        size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
        unsigned long left = copy_from_user(buf, buffer, bytes);
        if (left == bytes)
            return ret ? ret : -EFAULT;
        bytes -= left;
        size_t words = (bytes + 3) / 4;
        if (bytes & 3)
            memset(reinterpret_cast<char*>(buf) + bytes, 0, 4 - (bytes & 3));
        if (words & 1)
            buf[words] = 0;
        for (size_t i = (words + 1) & ~size_t(1); i >= 2; i -= 2)
            add_entropy_words(random_pool, buf[i - 2], buf[i - 1]);
        count -= bytes;
        buffer += bytes;
        ret += ssize_t(bytes);
        if (left)
            break;
    }
    return ret;
}

ssize_t random_read(file* f, char* buf, size_t nbytes, s64*)
{
    if (nbytes == 0)
        return 0;
    ssize_t retval = 0;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&random_read_wait, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        size_t n = random_pool->entropy_count / 8;
        if (n > nbytes)
            n = nbytes;
        if (n == 0) {
            retval = reader_wait_error(f->f_flags & O_NONBLOCK);
            if (retval)
                break;
            schedule();
            continue;
        }
        set_current_state(TASK_RUNNING);
        retval = extract_entropy(random_pool, buf, n, true);
        break;
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&random_read_wait, &wait);
    if (retval > 0)
        update_atime(f->f_dentry->d_inode);
    return retval;
}

ssize_t random_read_unlimited(file*, char* buf, size_t nbytes, s64*)
{
    return extract_entropy(random_pool, buf, nbytes, true);
}

ssize_t random_write(file* f, const char* buffer, size_t count, s64*)
{
    ssize_t ret = mix_user_bytes(buffer, count);
    if (ret > 0) {
        inode* i = f->f_dentry->d_inode;
        i->i_mtime = long(xtime.tv_sec);
        mark_inode_dirty(i);
    }
    return ret;
}

unsigned int random_poll(file* f, poll_table_struct* wait)
{
    poll_wait(f, &random_poll_wait, wait);
    if (random_pool->entropy_count >= 8)
        return POLLIN | POLLRDNORM;
    return POLLOUT | POLLWRNORM;
}

int random_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    int* p = reinterpret_cast<int*>(arg);
    int ent_count, size;
    switch (cmd) {
    case RNDGETENTCNT:
        return put_user(int(random_pool->entropy_count), p);
    case RNDADDTOENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        credit_entropy_store(random_pool, ent_count);
        wake_readers_if_ready();
        return 0;
    case RNDGETPOOL: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (put_user(int(random_pool->entropy_count), p) || get_user(size, p + 1) ||
            put_user(POOLWORDS, p + 1))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        if (size > POOLWORDS)
            size = POOLWORDS;
        if (copy_to_user(p + 2, random_pool->pool, size_t(size) * 4))
            return -EFAULT;
        return 0;
    }
    case RNDADDENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(size, p + 1))
            return -EFAULT;
        ssize_t r = mix_user_bytes(reinterpret_cast<const char*>(p + 2), size_t(size));
        if (r < 0)
            return int(r);
        credit_entropy_store(random_pool, ent_count);
        wake_readers_if_ready();
        return 0;
    }
    case RNDZAPENTCNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        credit_entropy_store(random_pool, -POOLBITS);
        return 0;
    case RNDCLEARPOOL:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        rand_clear_pool();
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

// llseek read write readdir poll ioctl
file_operations random_fops = {nullptr, random_read, random_write, nullptr, random_poll,
                               random_ioctl};
file_operations urandom_fops = {nullptr, random_read_unlimited, random_write, nullptr, nullptr,
                                random_ioctl};

bool random_need_resched() { return current->need_resched != 0; }
bool random_signal_pending() { return signal_pending(current); }
void random_schedule() { schedule(); }
void random_time_of_day(timeval* tv) { do_gettimeofday(tv); }

void rand_initialize()
{
    rand_clear_pool();
    memset(irq_timer_state, 0, sizeof(irq_timer_state));
    memset(blkdev_timer_state, 0, sizeof(blkdev_timer_state));
    memset(&keyboard_timer_state, 0, sizeof(keyboard_timer_state));
    memset(&mouse_timer_state, 0, sizeof(mouse_timer_state));
    memset(&extract_timer_state, 0, sizeof(extract_timer_state));
    extract_timer_state.flags |= RANDOM_NO_CREDIT;
    init_waitqueue(&random_read_wait);
    init_waitqueue(&random_write_wait);
    init_waitqueue(&random_poll_wait);
}

namespace {
timer_rand_state* new_timer_state(int priority)
{
    auto* state = static_cast<timer_rand_state*>(kmalloc(sizeof(timer_rand_state), priority));
    if (state)
        memset(state, 0, sizeof(*state));
    return state;
}
}  // namespace

void rand_initialize_irq(int irq)
{
    if (irq < 0 || irq >= IRQ_STATES || irq_timer_state[irq])
        return;
    irq_timer_state[irq] = new_timer_state(GFP_KERNEL);
}

void rand_initialize_blkdev(int major, int mode)
{
    if (major < 0 || major >= BLKDEV_STATES || blkdev_timer_state[major])
        return;
    blkdev_timer_state[major] = new_timer_state(mode);
}

void add_keyboard_randomness(unsigned char scancode)
{
    if (scancode == last_scancode)
        return;
    last_scancode = scancode;
    add_timer_randomness(random_pool, &keyboard_timer_state, scancode);
}

void add_mouse_randomness(u32 mouse_data)
{
    add_timer_randomness(random_pool, &mouse_timer_state, mouse_data);
}

void add_interrupt_randomness(int irq)
{
    if (irq < 0 || irq >= IRQ_STATES || !irq_timer_state[irq])
        return;
    add_timer_randomness(random_pool, irq_timer_state[irq], 0x100 + u32(irq));
}

void add_blkdev_randomness(int major)
{
    if (major < 0 || major >= BLKDEV_STATES)
        return;
    if (!blkdev_timer_state[major]) {
        rand_initialize_blkdev(major, GFP_ATOMIC);
        if (!blkdev_timer_state[major])
            return;
    }
    add_timer_randomness(random_pool, blkdev_timer_state[major], 0x200 + u32(major));
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(add_blkdev_randomness);
EXPORT_SYMBOL(add_mouse_randomness);
}  // namespace
