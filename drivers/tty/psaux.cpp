// The PS/2 mouse on the keyboard controller's auxiliary port: misc device
// 10:1 "psaux", its bytes queued from the controller's interrupt.
#include <vemox/guards.h>
#include <vemox/miscdevice.h>
#include <vemox/fasync.h>
#include <vemox/fs.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/poll.h>
#include <vemox/random.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/time.h>
#include <vemox/wait.h>
#include <asm/delay.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>
#include "pc_keyb.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned AUX_BUF_SIZE = 2048;

struct aux_queue {
    unsigned long head;
    unsigned long tail;
    waitqueue* proc_list;
    fasync_struct* fasync;
    unsigned char buf[AUX_BUF_SIZE];
};
static_assert(sizeof(aux_queue) == 2064);

aux_queue* queue;
int aux_count;
int mouse_reply_expected;

// Under the controller lock: a command or data byte for the mouse.
void aux_write_dev(unsigned char val)
{
    kbd_write_command_w(KBD_CCMD_WRITE_MOUSE);
    kbd_write_output_w(val);
}

void aux_write_ack(unsigned char val)
{
    kbd_write_command_w(KBD_CCMD_WRITE_MOUSE);
    kbd_write_output_w(val);
    mouse_reply_expected++;
    kb_wait();
}

void kbd_write_cmd(unsigned char cmd)
{
    irq_spin_guard g(kbd_controller_lock);
    kbd_write_command_w(KBD_CCMD_WRITE_MODE);
    kbd_write_output_w(cmd);
}

unsigned char get_from_queue()
{
    irq_spin_guard g(kbd_controller_lock);
    unsigned char result = queue->buf[queue->tail];
    queue->tail = (queue->tail + 1) & (AUX_BUF_SIZE - 1);
    return result;
}

bool queue_empty() { return queue->head == queue->tail; }

int fasync_aux(int fd, file* filp, int on)
{
    int retval = fasync_helper(fd, filp, on, &queue->fasync);
    return retval < 0 ? retval : 0;
}

int release_aux(inode*, file* f)
{
    fasync_aux(-1, f, 0);
    if (--aux_count)
        return 0;
    kbd_write_cmd(AUX_INTS_OFF);
    {
        irq_spin_guard g(kbd_controller_lock);
        kbd_write_command_w(KBD_CCMD_MOUSE_DISABLE);
    }
    free_irq(12, queue);
    return 0;
}

int open_aux(inode*, file*)
{
    if (aux_count++)
        return 0;
    queue->head = queue->tail = 0;
    if (request_irq(12, keyboard_interrupt, SA_SHIRQ, "PS/2 Mouse", queue)) {
        aux_count--;
        return -EBUSY;
    }
    {
        irq_spin_guard g(kbd_controller_lock);
        kbd_write_command_w(KBD_CCMD_MOUSE_ENABLE);
        aux_write_ack(AUX_ENABLE_DEV);
    }
    kbd_write_cmd(AUX_INTS_ON);
    return 0;
}

ssize_t read_aux(file* f, char* buffer, size_t count, s64*)
{
    if (queue_empty()) {
        if (f->f_flags & O_NONBLOCK)
            return -EAGAIN;
        waitqueue wait = {current, nullptr};
        add_wait_queue(&queue->proc_list, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (!queue_empty() || signal_pending(current))
                break;
            schedule();
        }
        current->state = TASK_RUNNING;
        remove_wait_queue(&queue->proc_list, &wait);
    }
    size_t i = count;
    while (i > 0 && !queue_empty()) {
        unsigned char c = get_from_queue();
        if (put_user(c, reinterpret_cast<unsigned char*>(buffer)))
            return -EFAULT;
        buffer++;
        i--;
    }
    if (count - i) {
        f->f_dentry->d_inode->i_atime = long(xtime.tv_sec);
        return ssize_t(count - i);
    }
    if (signal_pending(current))
        return -ERESTARTSYS;
    return 0;
}

ssize_t write_aux(file* f, const char* buffer, size_t count, s64*)
{
    if (!count)
        return 0;
    if (count > 32)
        count = 32;
    for (size_t i = 0; i < count; i++) {
        unsigned char c;
        if (get_user(c, reinterpret_cast<const unsigned char*>(buffer) + i))
            return i ? ssize_t(i) : -EFAULT;
        irq_spin_guard g(kbd_controller_lock);
        aux_write_dev(c);
    }
    f->f_dentry->d_inode->i_mtime = long(xtime.tv_sec);
    return ssize_t(count);
}

unsigned int aux_poll(file* f, poll_table_struct* wait)
{
    poll_wait(f, &queue->proc_list, wait);
    return queue_empty() ? 0 : POLLIN | POLLRDNORM;
}

// llseek read write readdir poll ioctl mmap open close release fsync fasync
file_operations psaux_fops = {nullptr, read_aux, write_aux, nullptr,     aux_poll, nullptr,
                              nullptr, open_aux, nullptr,   release_aux, nullptr,  fasync_aux};

misc_device psaux_mouse = {1, "psaux", &psaux_fops, nullptr, nullptr};

// Under the lock: whether the auxiliary port echoes a byte written to it.
bool detect_auxiliary_port()
{
    irq_spin_guard g(kbd_controller_lock);
    kbd_write_command_w(KBD_CCMD_WRITE_AUX_OBUF);
    kbd_write_output_w(0x5a);
    for (int loops = 10; loops; loops--) {
        udelay(1000);
        unsigned char status = kbd_read_status();
        if (status & KBD_STAT_OBF) {
            kbd_read_input();
            if (status & KBD_STAT_MOUSE_OBF) {
                printk("<6>Detected PS/2 Mouse Port.\n");
                return true;
            }
            break;
        }
    }
    return false;
}

}  // namespace

// Under the controller lock, from the interrupt.
void handle_mouse_event(unsigned char scancode)
{
    if (mouse_reply_expected) {
        if (scancode == AUX_ACK) {
            mouse_reply_expected--;
            return;
        }
        mouse_reply_expected = 0;
    } else if (scancode == AUX_RECONNECT) {
        // The mouse was plugged in again: start it over.
        if (queue)
            queue->head = queue->tail = 0;
        aux_write_ack(AUX_ENABLE_DEV);
        return;
    }
    add_mouse_randomness(scancode);
    if (!aux_count || !queue)
        return;
    unsigned long head = queue->head;
    queue->buf[head] = scancode;
    head = (head + 1) & (AUX_BUF_SIZE - 1);
    if (head != queue->tail) {
        queue->head = head;
        kill_fasync(queue->fasync, 29);
        wake_up_interruptible(&queue->proc_list);
    }
}

int psaux_init()
{
    if (!detect_auxiliary_port())
        return -EIO;
    misc_register(&psaux_mouse);
    queue = static_cast<aux_queue*>(kmalloc(sizeof(*queue), GFP_KERNEL));
    memset(queue, 0, sizeof(*queue));
    queue->head = queue->tail = 0;
    init_waitqueue(&queue->proc_list);
    {
        irq_spin_guard g(kbd_controller_lock);
        kbd_write_command_w(KBD_CCMD_MOUSE_DISABLE);
    }
    kbd_write_cmd(AUX_INTS_OFF);
    return 0;
}
