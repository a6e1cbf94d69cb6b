// The standard line discipline N_TTY: input processing, canonical line
// editing, echo, signal and flow-control characters and the VMIN/VTIME rules
// on the way in; output processing with column tracking on the way out.
//
// Its state lives in the tty record (column .. read_lock). The 4096-byte
// input ring read_buf carries one end-of-line bit per slot in read_flags.
// Ring indices change only under tty->read_lock with local interrupts off;
// readers are serialised by atomic_read, writers by the core's atomic_write.
#include <vemox/tty.h>
#include <vemox/kernel.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/poll.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/hardirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

constexpr int MASK = N_TTY_BUF_SIZE - 1;
// Throttle the driver below this much room; unthrottle at or below this much queued.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr int SIGINT = 2, SIGQUIT = 3, SIGTSTP = 20, SIGTTIN = 21, SIGIO = 29;

// The read and write loops ask these of the caller's task and file on every
// pass. In the kernel each is a load or a store, so it is done in place; the
// host tests keep the out-of-line seams, which they supply themselves.
#ifdef VEMOX_HOST_TEST
int file_nonblocking(file* f) { return tty_file_nonblocking(f); }
int caller_signal_pending() { return signal_pending_current(); }
int caller_ctty_is(tty_struct* tty) { return tty_is_current_ctty(tty); }
int file_hung_up(file* f) { return tty_hung_up_p(f); }
void caller_interruptible() { tty_set_current_interruptible(); }
void caller_running() { tty_set_current_running(); }
long caller_sleep(long timeout) { return schedule_timeout(timeout); }
#else
inline int file_nonblocking(file* f) { return f && (f->f_flags & O_NONBLOCK); }
inline int caller_signal_pending() { return signal_pending(current); }
inline int caller_ctty_is(tty_struct* tty) { return current->tty == tty; }
inline int file_hung_up(file* f) { return f && f->f_op == &hung_up_tty_fops; }
inline void caller_interruptible() { set_current_state(TASK_INTERRUPTIBLE); }
inline void caller_running() { set_current_state(TASK_RUNNING); }
// A sleep without a time limit needs no timer.
inline long caller_sleep(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    return schedule_timeout(timeout);
}
#endif

bool char_map_test(const tty_struct* tty, unsigned char c)
{
    return (tty->process_char_map[c >> 5] >> (c & 31)) & 1;
}
void char_map_set(tty_struct* tty, unsigned char c) { tty->process_char_map[c >> 5] |= 1u << (c & 31); }

bool read_flag(const tty_struct* tty, int i) { return (tty->read_flags[i >> 5] >> (i & 31)) & 1; }
void set_read_flag(tty_struct* tty, int i) { tty->read_flags[i >> 5] |= 1u << (i & 31); }
void clear_read_flag(tty_struct* tty, int i) { tty->read_flags[i >> 5] &= ~(1u << (i & 31)); }

bool is_console_dev(const tty_struct* tty)
{
    return is_console_device(tty->device);
}

// Caller holds read_lock.
void put_tty_queue_nolock(unsigned char c, tty_struct* tty)
{
    if (tty->read_cnt < N_TTY_BUF_SIZE) {
        tty->read_buf[tty->read_head] = c;
        tty->read_head = (tty->read_head + 1) & MASK;
        tty->read_cnt++;
    }
}

void put_tty_queue(unsigned char c, tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    put_tty_queue_nolock(c, tty);
    spin_unlock_irqrestore(&tty->read_lock, flags);
}

void check_unthrottle(tty_struct* tty)
{
    if (tty->count && tty_test_and_clear(tty->flags, TTY_THROTTLED) && tty->driver.unthrottle)
        tty->driver.unthrottle(tty);
}

void reset_buffer_flags(tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    tty->read_head = tty->read_tail = tty->read_cnt = 0;
    spin_unlock_irqrestore(&tty->read_lock, flags);
    tty->canon_head = tty->canon_data = 0;
    disc_set(tty, N_ERASING, false);
    memset(tty->read_flags, 0, sizeof(tty->read_flags));
    check_unthrottle(tty);
}

#ifdef VEMOX_HOST_TEST
bool sleeper_on(waitqueue** q) { return waitqueue_active(q); }
#else
// Whether a task on q sleeps interruptibly, looked at as the wake-up itself
// looks, under the queues' lock. A reader stays on the queue while it
// reads, so input that arrives before the woken reader runs would
// otherwise call for a wake-up that finds nobody asleep.
[[gnu::always_inline]] inline bool sleeper_on(waitqueue** q)
{
    waitqueue* head = WAIT_QUEUE_HEAD(q);
    waitqueue* w = *q;
    if (!w || w == head)
        return false;
    bool found = false;
    read_lock(&waitqueue_lock);
    for (w = *q; w != head; w = w->next) {
        if (w->task->state & TASK_INTERRUPTIBLE) {
            found = true;
            break;
        }
    }
    read_unlock(&waitqueue_lock);
    return found;
}
#endif

[[gnu::always_inline]] inline void wake_readers(tty_struct* tty)
{
    wake_fence();
    if (sleeper_on(&tty->read_wait))
        wake_up_interruptible(&tty->read_wait);
    if (waitqueue_active(&tty->poll_wait))
        wake_up_interruptible(&tty->poll_wait);
}

// SIGIO to the owners of the terminal's asynchronous-notice list, if any.
void notify_async(tty_struct* tty)
{
    if (tty->fasync)
        kill_fasync(tty->fasync, SIGIO);
}

void n_tty_flush_buffer(tty_struct* tty)
{
    reset_buffer_flags(tty);
    if (!tty->link)
        return;
    if (tty_state(tty->link, TTY_STATE_PACKET)) {
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        wake_readers(tty->link);
    }
}

int canon_chars_in_buffer(tty_struct* tty)
{
    unsigned long flags;
    int n = 0;
    spin_lock_irqsave(&tty->read_lock, flags);
    if (tty->canon_data) {
        n = tty->canon_head > tty->read_tail ? tty->canon_head - tty->read_tail
                                             : tty->canon_head + (N_TTY_BUF_SIZE - tty->read_tail);
    }
    spin_unlock_irqrestore(&tty->read_lock, flags);
    return n;
}

// Outside canonical mode the answer is one aligned word, read whole
// without the lock; a line's length needs two indices that agree.
inline int chars_queued(tty_struct* tty)
{
    if (!L_FLAG(tty, ICANON))
        return *static_cast<volatile int*>(&tty->read_cnt);
    return canon_chars_in_buffer(tty);
}

int n_tty_chars_in_buffer(tty_struct* tty) { return chars_queued(tty); }

// A lower-case letter goes out in upper case under OLCUC.
inline unsigned char olcuc(const tty_struct* tty, unsigned char c)
{
    return O_FLAG(tty, OLCUC) && c >= 'a' && c <= 'z' ? u8(c - 'a' + 'A') : c;
}

// Output processing of one byte: 0, or -1 when the driver has no room.
int opost(unsigned char c, tty_struct* tty)
{
    int space = tty->driver.write_room(tty);
    if (!space)
        return -1;
    if (O_FLAG(tty, OPOST)) {
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                tty->column = 0;
            if (O_FLAG(tty, ONLCR)) {
                if (space < 2)
                    return -1;
                tty->driver.put_char(tty, '\r');
                tty->column = 0;
            }
            tty->canon_column = tty->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && tty->column == 0)
                return 0;
            if (O_FLAG(tty, OCRNL)) {
                c = '\n';
                if (O_FLAG(tty, ONLRET))
                    tty->canon_column = tty->column = 0;
                break;
            }
            tty->canon_column = tty->column = 0;
            break;
        case '\t': {
            unsigned spaces = 8 - (tty->column & 7);
            if (O_FLAG(tty, TABDLY) == XTABS) {
                if (space < int(spaces))
                    return -1;
                tty->column += spaces;
                tty->driver.write(tty, 0, reinterpret_cast<const unsigned char*>("        "), int(spaces));
                return 0;
            }
            tty->column += spaces;
            break;
        }
        case '\b':
            if (tty->column > 0)
                tty->column--;
            break;
        default:
            c = olcuc(tty, c);
            if (!(c < 32 || c == 127))
                tty->column++;
            break;
        }
    }
    tty->driver.put_char(tty, c);
    return 0;
}

// Writes the leading run of bytes that need no special output handling in
// one driver write: the bytes written, or -EFAULT.
int opost_block(tty_struct* tty, const unsigned char* buf, unsigned int nr)
{
    unsigned char obuf[80];
    int space = tty->driver.write_room(tty);
    if (!space)
        return 0;
    if (nr > unsigned(space))
        nr = unsigned(space);
    if (nr > sizeof(obuf))
        nr = sizeof(obuf);
    if (copy_from_user(obuf, buf, nr))
        return -EFAULT;
    unsigned i = 0;
    // Printable bytes, the common case, only move the column.
    if (!O_FLAG(tty, OLCUC)) {
        while (i < nr && obuf[i] >= 32 && obuf[i] != 127)
            i++;
        tty->column += i;
    }
    for (; i < nr; i++) {
        unsigned char c = obuf[i];
        switch (c) {
        case '\n':
            if (O_FLAG(tty, ONLRET))
                tty->column = 0;
            if (O_FLAG(tty, ONLCR))
                goto break_out;
            tty->canon_column = tty->column;
            break;
        case '\r':
            if (O_FLAG(tty, ONOCR) && tty->column == 0)
                goto break_out;
            if (O_FLAG(tty, OCRNL)) {
                obuf[i] = '\n';
                if (O_FLAG(tty, ONLRET))
                    tty->canon_column = tty->column = 0;
                break;
            }
            tty->canon_column = tty->column = 0;
            break;
        case '\t':
            goto break_out;
        case '\b':
            if (tty->column > 0)
                tty->column--;
            break;
        default:
            obuf[i] = olcuc(tty, c);
            if (!(c < 32 || c == 127))
                tty->column++;
            break;
        }
    }
break_out:
    if (tty->driver.flush_chars)
        tty->driver.flush_chars(tty);
    return tty->driver.write(tty, 0, obuf, int(i));
}

void put_char(unsigned char c, tty_struct* tty) { tty->driver.put_char(tty, c); }

// A control character other than tab shows as ^X with ECHOCTL.
void echo_char(unsigned char c, tty_struct* tty)
{
    if (L_FLAG(tty, ECHOCTL) && (c < 32 || c == 127) && c != '\t') {
        put_char('^', tty);
        put_char(u8(c ^ 0x40), tty);
        tty->column += 2;
    } else {
        opost(c, tty);
    }
}

void finish_erasing(tty_struct* tty)
{
    if (disc(tty, N_ERASING)) {
        put_char('/', tty);
        tty->column += 2;
        disc_set(tty, N_ERASING, false);
    }
}

void drop_partial_line(tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    tty->read_cnt -= (tty->read_head - tty->canon_head) & MASK;
    tty->read_head = tty->canon_head;
    spin_unlock_irqrestore(&tty->read_lock, flags);
}

bool is_word_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_control(unsigned char c) { return c < 32 || c == 127; }

enum { ERASE, WERASE, KILL };

void eraser(unsigned char c, tty_struct* tty)
{
    if (tty->read_head == tty->canon_head)
        return;
    int kill_type;
    if (c == CC(tty, VERASE))
        kill_type = ERASE;
    else if (c == CC(tty, VWERASE))
        kill_type = WERASE;
    else {
        if (!L_FLAG(tty, ECHO)) {
            drop_partial_line(tty);
            return;
        }
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
            drop_partial_line(tty);
            finish_erasing(tty);
            echo_char(c, tty);
            if (L_FLAG(tty, ECHOK))
                opost('\n', tty);
            return;
        }
        kill_type = KILL;
    }

    int seen_alnums = 0;
    while (tty->read_head != tty->canon_head) {
        int head = (tty->read_head - 1) & MASK;
        c = tty->read_buf[head];
        if (kill_type == WERASE) {
            if (is_word_char(c))
                seen_alnums++;
            else if (seen_alnums)
                break;
        }
        unsigned long flags;
        spin_lock_irqsave(&tty->read_lock, flags);
        tty->read_head = head;
        tty->read_cnt--;
        spin_unlock_irqrestore(&tty->read_lock, flags);
        if (L_FLAG(tty, ECHO)) {
            if (L_FLAG(tty, ECHOPRT)) {
                if (!disc(tty, N_ERASING)) {
                    put_char('\\', tty);
                    tty->column++;
                    disc_set(tty, N_ERASING, true);
                }
                echo_char(c, tty);
            } else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(CC(tty, VERASE), tty);
            } else if (c == '\t') {
                // Where the line ends without the tab: walk it from its start.
                unsigned col = tty->canon_column;
                for (int tail = tty->canon_head; tail != head; tail = (tail + 1) & MASK) {
                    unsigned char b = tty->read_buf[tail];
                    if (b == '\t')
                        col = (col | 7) + 1;
                    else if (is_control(b)) {
                        if (L_FLAG(tty, ECHOCTL))
                            col += 2;
                    } else
                        col++;
                }
                if (tty->column > 0x80000000u)
                    tty->column = 0;
                while (tty->column > col) {
                    put_char('\b', tty);
                    tty->column--;
                }
            } else {
                int times = 1;
                if (is_control(c))
                    times = L_FLAG(tty, ECHOCTL) ? 2 : 0;
                for (; times > 0; times--) {
                    put_char('\b', tty);
                    put_char(' ', tty);
                    put_char('\b', tty);
                    if (tty->column > 0)
                        tty->column--;
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    if (tty->read_head == tty->canon_head)
        finish_erasing(tty);
}

void isig(int sig, tty_struct* tty, bool flush)
{
    if (tty->pgrp > 0)
        kill_pg(tty->pgrp, sig, 1);
    if (flush || !L_FLAG(tty, NOFLSH)) {
        n_tty_flush_buffer(tty);
        if (tty->driver.flush_buffer)
            tty->driver.flush_buffer(tty);
    }
}

void n_tty_receive_break(tty_struct* tty)
{
    if (I_FLAG(tty, IGNBRK))
        return;
    if (I_FLAG(tty, BRKINT)) {
        isig(SIGINT, tty, true);
        return;
    }
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue(0xff, tty);
        put_tty_queue(0x00, tty);
    }
    put_tty_queue(0x00, tty);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_receive_overrun(tty_struct* tty)
{
    char buf[64];
    tty->num_overrun++;
    if (long(jiffies - tty->overrun_time) > HZ) {
        printk("%s: %d input overrun(s)\n", tty_name(tty, buf), tty->num_overrun);
        tty->overrun_time = jiffies;
        tty->num_overrun = 0;
    }
}

void n_tty_receive_parity_error(tty_struct* tty, unsigned char c)
{
    if (I_FLAG(tty, IGNPAR))
        return;
    if (I_FLAG(tty, PARMRK)) {
        put_tty_queue(0xff, tty);
        put_tty_queue(0x00, tty);
        put_tty_queue(c, tty);
    } else if (I_FLAG(tty, INPCK))
        put_tty_queue(0x00, tty);
    else
        put_tty_queue(c, tty);
    wake_up_interruptible(&tty->read_wait);
}

// A full echoing ring answers with a bell and drops the byte.
bool echo_full(tty_struct* tty)
{
    if (tty->read_cnt >= N_TTY_BUF_SIZE - 1) {
        put_char('\a', tty);
        return true;
    }
    return false;
}

// Echoes an input byte when echo is on, first noting the column a new
// line starts at; false when the byte is to be dropped (echo_full).
inline bool echo_input(unsigned char c, tty_struct* tty)
{
    if (!L_FLAG(tty, ECHO))
        return true;
    if (echo_full(tty))
        return false;
    if (tty->canon_head == tty->read_head)
        tty->canon_column = tty->column;
    echo_char(c, tty);
    return true;
}

// Under PARMRK a real 0xff byte is queued twice, so that a reader can tell
// it from the start of a mark.
inline void quote_ff(unsigned char c, tty_struct* tty)
{
    if (I_FLAG(tty, PARMRK) && c == 0xff)
        put_tty_queue(c, tty);
}

void end_line(unsigned char c, tty_struct* tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    set_read_flag(tty, tty->read_head);
    put_tty_queue_nolock(c, tty);
    tty->canon_head = tty->read_head;
    tty->canon_data++;
    spin_unlock_irqrestore(&tty->read_lock, flags);
    notify_async(tty);
    wake_readers(tty);
}

void n_tty_receive_char(tty_struct* tty, unsigned char c)
{
    if (disc(tty, N_RAW)) {
        put_tty_queue(c, tty);
        return;
    }
    if (tty_state(tty, TTY_STATE_STOPPED) && !tty_state(tty, TTY_STATE_FLOW_STOPPED) &&
        I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        return;
    }
    if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN) && c >= 'A' && c <= 'Z')
        c = u8(c - 'A' + 'a');

    if (disc(tty, N_CLOSING)) {
        if (I_FLAG(tty, IXON)) {
            if (c == CC(tty, VSTART))
                start_tty(tty);
            else if (c == CC(tty, VSTOP))
                stop_tty(tty);
        }
        return;
    }

    // The short path: an ordinary byte, or one quoted by literal next.
    if (!char_map_test(tty, c) || disc(tty, N_LNEXT)) {
        finish_erasing(tty);
        disc_set(tty, N_LNEXT, false);
        if (!echo_input(c, tty))
            return;
        quote_ff(c, tty);
        put_tty_queue(c, tty);
        return;
    }

    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR))
        c = '\r';

    if (I_FLAG(tty, IXON)) {
        if (c == CC(tty, VSTART)) {
            start_tty(tty);
            return;
        }
        if (c == CC(tty, VSTOP)) {
            stop_tty(tty);
            return;
        }
    }
    if (L_FLAG(tty, ISIG)) {
        int sig = 0;
        if (c == CC(tty, VINTR))
            sig = SIGINT;
        else if (c == CC(tty, VQUIT))
            sig = SIGQUIT;
        else if (c == CC(tty, VSUSP))
            sig = SIGTSTP;
        if (sig) {
            isig(sig, tty, false);
            return;
        }
    }
    if (disc(tty, N_ICANON)) {
        if (c == CC(tty, VERASE) || c == CC(tty, VKILL) ||
            (c == CC(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
            eraser(c, tty);
            return;
        }
        if (c == CC(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
            disc_set(tty, N_LNEXT, true);
            if (L_FLAG(tty, ECHO)) {
                finish_erasing(tty);
                if (L_FLAG(tty, ECHOCTL)) {
                    put_char('^', tty);
                    put_char('\b', tty);
                }
            }
            return;
        }
        if (c == CC(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
            finish_erasing(tty);
            echo_char(c, tty);
            opost('\n', tty);
            for (int tail = tty->canon_head; tail != tty->read_head; tail = (tail + 1) & MASK)
                echo_char(tty->read_buf[tail], tty);
            return;
        }
        if (c == '\n') {
            if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
                if (echo_full(tty))
                    return;
                opost('\n', tty);
            }
            end_line(c, tty);
            return;
        }
        if (c == CC(tty, VEOF)) {
            if (tty->canon_head != tty->read_head)
                tty_set(tty->flags, TTY_PUSH);
            end_line(0, tty);
            return;
        }
        if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
            if (!echo_input(c, tty))
                return;
            quote_ff(c, tty);
            end_line(c, tty);
            return;
        }
    }

    finish_erasing(tty);
    if (c == '\n' && L_FLAG(tty, ECHO)) {
        if (echo_full(tty))
            return;
        opost('\n', tty);
    } else if (!echo_input(c, tty)) {
        return;
    }
    quote_ff(c, tty);
    put_tty_queue(c, tty);
}

// Characters one at a time through the input processing.
[[gnu::noinline]] void receive_cooked(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    for (int i = 0; i < count; i++, cp++) {
        char flag = fp ? *fp++ : TTY_NORMAL;
        switch (flag) {
        case TTY_NORMAL:
            n_tty_receive_char(tty, *cp);
            break;
        case TTY_BREAK:
            n_tty_receive_break(tty);
            break;
        case TTY_PARITY:
        case TTY_FRAME:
            n_tty_receive_parity_error(tty, *cp);
            break;
        case TTY_OVERRUN:
            n_tty_receive_overrun(tty);
            break;
        default: {
            char buf[64];
            printk("%s: unknown flag %d\n", tty_name(tty, buf), flag);
            break;
        }
        }
    }
    if (tty->driver.flush_chars)
        tty->driver.flush_chars(tty);
}

// Unprocessed input: as much as the ring has room for, in at most two
// block copies (up to the ring's end, then from its start).
inline void receive_raw(tty_struct* tty, const unsigned char* cp, int count)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    int cnt = tty->read_cnt;
    if (count > N_TTY_BUF_SIZE - cnt)
        count = N_TTY_BUF_SIZE - cnt;
    if (count > 0) {
        int head = tty->read_head;
        int first = N_TTY_BUF_SIZE - head;
        if (count <= first) {
            memcpy(tty->read_buf + head, cp, size_t(count));
        } else {
            memcpy(tty->read_buf + head, cp, size_t(first));
            memcpy(tty->read_buf, cp + first, size_t(count - first));
        }
        tty->read_head = (head + count) & MASK;
        tty->read_cnt = cnt + count;
    }
    spin_unlock_irqrestore(&tty->read_lock, flags);
}

void n_tty_receive_buf(tty_struct* tty, const unsigned char* cp, const char* fp, int count)
{
    if (!tty->read_buf)
        return;
    if (disc(tty, N_REAL_RAW))
        receive_raw(tty, cp, count);
    else
        receive_cooked(tty, cp, fp, count);

    if (!disc(tty, N_ICANON) && tty->read_cnt >= tty->minimum_to_wake) {
        notify_async(tty);
        wake_readers(tty);
    }
    if (n_tty_room(tty) < TTY_THRESHOLD_THROTTLE &&
        !tty_test_and_set(tty->flags, TTY_THROTTLED) && tty->driver.throttle)
        tty->driver.throttle(tty);
}

void n_tty_set_termios(tty_struct* tty, termios*)
{
    if (!tty)
        return;
    disc_set(tty, N_ICANON, L_FLAG(tty, ICANON));
    if (tty_test(tty->flags, TTY_HW_COOK_IN)) {
        disc_set(tty, N_RAW, true);
        disc_set(tty, N_REAL_RAW, true);
        return;
    }
    if (I_FLAG(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR) || L_FLAG(tty, ICANON | ISIG | ECHO) ||
        I_FLAG(tty, IXON | PARMRK)) {
        {
            global_irq_guard guard;
            memset(tty->process_char_map, 0, sizeof(tty->process_char_map));
            if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
                char_map_set(tty, '\r');
            if (I_FLAG(tty, INLCR))
                char_map_set(tty, '\n');
            if (L_FLAG(tty, ICANON)) {
                char_map_set(tty, CC(tty, VERASE));
                char_map_set(tty, CC(tty, VKILL));
                char_map_set(tty, CC(tty, VEOF));
                char_map_set(tty, '\n');
                char_map_set(tty, CC(tty, VEOL));
                if (L_FLAG(tty, IEXTEN)) {
                    char_map_set(tty, CC(tty, VWERASE));
                    char_map_set(tty, CC(tty, VLNEXT));
                    char_map_set(tty, CC(tty, VEOL2));
                    if (L_FLAG(tty, ECHO))
                        char_map_set(tty, CC(tty, VREPRINT));
                }
            }
            if (I_FLAG(tty, IXON)) {
                char_map_set(tty, CC(tty, VSTART));
                char_map_set(tty, CC(tty, VSTOP));
            }
            if (L_FLAG(tty, ISIG)) {
                char_map_set(tty, CC(tty, VINTR));
                char_map_set(tty, CC(tty, VQUIT));
                char_map_set(tty, CC(tty, VSUSP));
            }
            tty->process_char_map[0] &= ~1u;  // a 0 byte is never special
        }
        disc_set(tty, N_RAW, false);
        disc_set(tty, N_REAL_RAW, false);
    } else {
        disc_set(tty, N_RAW, true);
        bool brk_ok = I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK));
        bool par_ok = I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK);
        disc_set(tty, N_REAL_RAW,
                 brk_ok && par_ok && (tty->driver.flags & TTY_DRIVER_REAL_RAW));
    }
}

void n_tty_close(tty_struct* tty)
{
    n_tty_flush_buffer(tty);
    if (tty->read_buf) {
        free_page(reinterpret_cast<unsigned long>(tty->read_buf));
        tty->read_buf = nullptr;
    }
}

int n_tty_open(tty_struct* tty)
{
    if (!tty)
        return -EINVAL;
    if (!tty->read_buf) {
        unsigned long page = get_free_page(in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        tty->read_buf = reinterpret_cast<unsigned char*>(page);
    }
    memset(tty->read_buf, 0, N_TTY_BUF_SIZE);
    reset_buffer_flags(tty);
    tty->column = 0;
    n_tty_set_termios(tty, nullptr);
    tty->minimum_to_wake = 1;
    disc_set(tty, N_CLOSING, false);
    return 0;
}

bool input_available_p(tty_struct* tty, int amt)
{
    if (L_FLAG(tty, ICANON)) {
        if (tty->canon_data)
            return true;
    } else if (tty->read_cnt >= (amt ? amt : 1))
        return true;
    return false;
}

// Block copies out of the ring: the bytes up to its end, then those from
// its start, as many as are queued and wanted. The indices are read once
// and moved once, under read_lock; the copies run outside it, as they may
// fault. A fault in the second piece keeps the first.
int copy_from_read_buf(tty_struct* tty, unsigned char** b, unsigned* nr)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->read_lock, flags);
    int tail = tty->read_tail;
    int n = tty->read_cnt;
    spin_unlock_irqrestore(&tty->read_lock, flags);
    if (unsigned(n) > *nr)
        n = int(*nr);
    if (n <= 0)
        return 0;
    int first = N_TTY_BUF_SIZE - tail;
    if (first > n)
        first = n;
    int copied = 0, retval = 0;
    if (copy_to_user(*b, tty->read_buf + tail, unsigned(first)))
        retval = -EFAULT;
    else if (n > first && copy_to_user(*b + first, tty->read_buf, unsigned(n - first))) {
        copied = first;
        retval = -EFAULT;
    } else
        copied = n;
    if (copied) {
        spin_lock_irqsave(&tty->read_lock, flags);
        tty->read_tail = (tty->read_tail + copied) & MASK;
        tty->read_cnt -= copied;
        spin_unlock_irqrestore(&tty->read_lock, flags);
        *b += copied;
        *nr -= unsigned(copied);
    }
    return retval;
}

int job_control(tty_struct* tty, file*)
{
    if (is_console_dev(tty) || !caller_ctty_is(tty))
        return 0;
    if (tty->pgrp <= 0) {
        printk("read_chan: tty->pgrp <= 0!\n");
        return 0;
    }
    if (current->pgrp == tty->pgrp)
        return 0;
    if (is_ignored(SIGTTIN) || is_orphaned_pgrp(current->pgrp))
        return -EIO;
    kill_pg(current->pgrp, SIGTTIN, 1);
    return -ERESTARTSYS;
}

int read_chan(tty_struct* tty, file* filp, unsigned char* buf, unsigned nr)
{
do_it_again:
    if (!tty->read_buf) {
        printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
        return -EIO;
    }
    int retval = job_control(tty, filp);
    if (retval)
        return retval;

    unsigned char* b = buf;
    int minimum, time;
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (L_FLAG(tty, ICANON)) {
        minimum = time = 0;
    } else {
        time = (HZ / 10) * CC(tty, VTIME);
        minimum = CC(tty, VMIN);
        if (minimum) {
            if (time)
                tty->minimum_to_wake = 1;
            else if ((!waitqueue_active(&tty->read_wait) &&
                      !waitqueue_active(&tty->poll_wait)) ||
                     tty->minimum_to_wake > minimum)
                tty->minimum_to_wake = u16(minimum);
        } else {
            timeout = time;
            time = 0;
            tty->minimum_to_wake = minimum = 1;
        }
    }

    if (file_nonblocking(filp)) {
        if (down_trylock(&tty->atomic_read))
            return -EAGAIN;
    } else if (down_interruptible(&tty->atomic_read))
        return -ERESTARTSYS;

    waitqueue wait = {current, nullptr};
    add_wait_queue(&tty->read_wait, &wait);
    tty_set(tty->flags, TTY_DONT_FLIP);
    retval = 0;
    while (nr) {
        // Packet mode: a pending status byte of the peer goes first and alone.
        if (tty_state(tty, TTY_STATE_PACKET) && tty->link && tty->link->ctrl_status) {
            if (b != buf)
                break;
            // The status stays for the next read when it cannot be
            // handed over.
            if (put_user_u8(tty->link->ctrl_status, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            tty->link->ctrl_status = 0;
            nr--;
            break;
        }
        caller_interruptible();
        if (int(b - buf) < minimum && minimum - int(b - buf) < tty->minimum_to_wake &&
            minimum - int(b - buf) >= 1)
            tty->minimum_to_wake = u16(minimum - int(b - buf));
        if (!input_available_p(tty, 0)) {
            if (tty_test(tty->flags, TTY_OTHER_CLOSED)) {
                retval = -EIO;
                break;
            }
            if (file_hung_up(filp))
                break;
            if (!timeout)
                break;
            if (file_nonblocking(filp)) {
                retval = -EAGAIN;
                break;
            }
            if (caller_signal_pending()) {
                retval = -ERESTARTSYS;
                break;
            }
            tty_clear(tty->flags, TTY_DONT_FLIP);
            timeout = caller_sleep(timeout);
            tty_set(tty->flags, TTY_DONT_FLIP);
            continue;
        }
        caller_running();

        bool packet_header = false;
        if (tty_state(tty, TTY_STATE_PACKET) && b == buf) {
            if (put_user_u8(TIOCPKT_DATA, b)) {
                retval = -EFAULT;
                break;
            }
            b++;
            nr--;
            packet_header = true;
        }

        if (L_FLAG(tty, ICANON)) {
            while (nr && tty->read_cnt) {
                int eol = tty->read_tail;
                unsigned char c = tty->read_buf[eol];
                bool eol_here = read_flag(tty, eol);
                unsigned long flags;
                spin_lock_irqsave(&tty->read_lock, flags);
                clear_read_flag(tty, eol);
                tty->read_tail = (tty->read_tail + 1) & MASK;
                tty->read_cnt--;
                spin_unlock_irqrestore(&tty->read_lock, flags);
                if (!eol_here || c) {
                    if (put_user_u8(c, b)) {
                        retval = -EFAULT;
                        break;
                    }
                    b++;
                    nr--;
                }
                if (eol_here) {
                    spin_lock_irqsave(&tty->read_lock, flags);
                    if (--tty->canon_data < 0)
                        tty->canon_data = 0;
                    spin_unlock_irqrestore(&tty->read_lock, flags);
                    break;
                }
            }
        } else if (copy_from_read_buf(tty, &b, &nr)) {
            retval = -EFAULT;
        }
        if (retval) {
            // A packet header with none of its data is no read: the
            // data stays queued and the caller learns of the fault.
            if (packet_header && b == buf + 1)
                b = buf;
            break;
        }

        if (chars_queued(tty) <= TTY_THRESHOLD_UNTHROTTLE)
            check_unthrottle(tty);

        if (int(b - buf) >= minimum)
            break;
        if (time)
            timeout = time;
    }
    tty_clear(tty->flags, TTY_DONT_FLIP);
    up(&tty->atomic_read);
    remove_wait_queue(&tty->read_wait, &wait);
    if (!waitqueue_active(&tty->read_wait) && !waitqueue_active(&tty->poll_wait))
        tty->minimum_to_wake = u16(minimum);
    caller_running();

    int size = int(b - buf);
    if (size) {
        retval = size;
        if (nr)
            tty_clear(tty->flags, TTY_PUSH);
    } else if (tty_test_and_clear(tty->flags, TTY_PUSH))
        goto do_it_again;
    return retval;
}

int write_chan(tty_struct* tty, file* filp, const unsigned char* buf, unsigned nr)
{
    if (L_FLAG(tty, TOSTOP) && !is_console_dev(tty)) {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
    }
    const unsigned char* b = buf;
    int retval = 0;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&tty->write_wait, &wait);
    for (;;) {
        caller_interruptible();
        if (caller_signal_pending()) {
            retval = -ERESTARTSYS;
            break;
        }
        // A writer that holds no file of the tty (a diverted console write)
        // learns of its last close only from the closing mark; the close
        // waits for it to leave.
        if (file_hung_up(filp) || (tty->link && !tty->link->count) || tty_test(tty->flags, TTY_CLOSING)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST) && !tty_test(tty->flags, TTY_HW_COOK_OUT)) {
            while (nr > 0) {
                int num = opost_block(tty, b, nr);
                if (num < 0) {
                    retval = num;
                    goto break_out;
                }
                b += num;
                nr -= unsigned(num);
                if (nr == 0)
                    break;
                unsigned char c;
                if (copy_from_user(&c, b, 1)) {
                    retval = -EFAULT;
                    goto break_out;
                }
                if (opost(c, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (tty->driver.flush_chars)
                tty->driver.flush_chars(tty);
        } else {
            int c = tty->driver.write(tty, 1, b, int(nr));
            if (c < 0) {
                retval = c;
                goto break_out;
            }
            b += c;
            nr -= unsigned(c);
        }
        if (!nr)
            break;
        if (file_nonblocking(filp)) {
            retval = -EAGAIN;
            break;
        }
        schedule();
    }
break_out:
    caller_running();
    remove_wait_queue(&tty->write_wait, &wait);
    return (b - buf) ? int(b - buf) : retval;
}

unsigned int normal_poll(tty_struct* tty, file* filp, poll_table_struct* wait)
{
    poll_wait(filp, &tty->poll_wait, wait);
    unsigned int mask = 0;
    if (input_available_p(tty, (!CC(tty, VTIME) && CC(tty, VMIN)) ? CC(tty, VMIN) : 0))
        mask |= POLLIN | POLLRDNORM;
    if (tty_state(tty, TTY_STATE_PACKET) && tty->link && tty->link->ctrl_status)
        mask |= POLLIN | POLLPRI | POLLRDNORM;
    if (tty_test(tty->flags, TTY_OTHER_CLOSED) || file_hung_up(filp))
        mask |= POLLHUP;
    if (!(mask & (POLLIN | POLLRDNORM | POLLHUP))) {
        if (CC(tty, VMIN) && !CC(tty, VTIME))
            tty->minimum_to_wake = CC(tty, VMIN);
        else
            tty->minimum_to_wake = 1;
    }
    if (tty->driver.chars_in_buffer(tty) < 256)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

}  // namespace

int n_tty_receive_room(tty_struct* tty) { return n_tty_room(tty); }

int is_ignored(int sig) { return tty_signal_blocked_or_ignored(sig); }

tty_ldisc tty_ldisc_N_TTY = {
    TTY_LDISC_MAGIC,
    "n_tty",
    0,
    0,
    n_tty_open,
    n_tty_close,
    n_tty_flush_buffer,
    n_tty_chars_in_buffer,
    read_chan,
    write_chan,
    n_tty_ioctl,
    n_tty_set_termios,
    normal_poll,
    n_tty_receive_buf,
    n_tty_receive_room,
    nullptr,
};
