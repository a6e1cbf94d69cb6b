// Kernel messages: the log ring, printk and the syslog commands, and the
// message consoles with their "console=" selection.
//
// Locking: console_lock (always with local interrupts off) guards the ring
// (log_buf, log_start, log_size, logged_chars), printk's buffer and line
// level, the console list and every console's write. It is dropped around
// each access to user memory. Readers sleep on log_wait without it.
#include <vemox/kernel.h>
#include <vemox/console.h>
#include <vemox/string.h>
#include <vemox/tty.h>
#include <vemox/wait.h>
#include <vemox/sched.h>
#include <vemox/capability.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

int console_printk[4] = {
    7,  // console_loglevel: levels 0..6 reach the consoles
    4,  // default_message_loglevel: a line without a prefix
    1,  // minimum_console_loglevel: the lowest syslog can set
    7,  // default_console_loglevel: restored by syslog command 7
};

spinlock_t console_lock = SPIN_LOCK_UNLOCKED;
console* console_drivers = nullptr;
console_selection console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;

// Unread bytes of the log (0..65536), and its readers' wait queue: /proc/kmsg
// polls them.
unsigned long log_size;
wait_queue* log_wait;

namespace {

constexpr unsigned long LOG_BUF_LEN = 65536;
constexpr unsigned long LOG_BUF_MASK = LOG_BUF_LEN - 1;

// The ring: the byte at logical position p is log_buf[p & LOG_BUF_MASK].
// log_start and logged_chars grow without bound.
char log_buf[LOG_BUF_LEN];
unsigned long log_start;     // oldest unread byte
unsigned long logged_chars;  // bytes since the log was last cleared

// printk formats from byte 3 on, so that a default prefix can be put in
// front of the first line.
char buf[1024];
// -1 at the start of a line, else the level of the line being written; a
// message without a newline is continued by the next printk.
int msg_level = -1;

bool valid_prefix(const char* p)
{
    return p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>';
}

// Caller holds console_lock.
void emit_log_char(char c)
{
    log_buf[(log_start + log_size) & LOG_BUF_MASK] = c;
    if (log_size < LOG_BUF_LEN)
        log_size++;
    else
        log_start++;  // full: the oldest byte is overwritten
    logged_chars++;
}

// Caller holds console_lock.
void write_consoles(const char* s, unsigned len)
{
    if (!len)
        return;
    for (console* c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->write)
            c->write(c, s, len);
}

// Command 2: moves the oldest bytes to the user buffer, sleeping while the
// log is empty. A byte leaves the log only once it reached the user, and only
// if it is still the oldest then (another reader or an overwrite may have
// moved the start meanwhile), so nothing is lost or given twice.
int syslog_read(char* ubuf, int len)
{
    unsigned long flags;

    local_irq_save(flags);
    for (;;) {
        spin_lock(&console_lock);
        bool empty = log_size == 0;
        spin_unlock(&console_lock);
        if (!empty)
            break;
        if (signal_pending_current()) {
            local_irq_restore(flags);
            return -ERESTARTSYS;
        }
        // Interrupts stay off from the test to the sleep, so a printk from an
        // interrupt on this processor cannot slip in between.
        interruptible_sleep_on(&log_wait);
    }
    local_irq_restore(flags);

    int i = 0;
    while (i < len) {
        spin_lock_irqsave(&console_lock, flags);
        if (!log_size) {
            spin_unlock_irqrestore(&console_lock, flags);
            break;
        }
        unsigned long pos = log_start;
        char c = log_buf[pos & LOG_BUF_MASK];
        spin_unlock_irqrestore(&console_lock, flags);

        if (put_user_u8((u8)c, (u8*)ubuf + i))
            return i ? i : -EFAULT;

        spin_lock_irqsave(&console_lock, flags);
        if (log_start == pos && log_size) {
            log_start++;
            log_size--;
            i++;
        }
        spin_unlock_irqrestore(&console_lock, flags);
    }
    return i;
}

// Commands 3 and 4: copies the newest bytes without removing them. The copy
// runs backwards from the newest byte, so that bytes overwritten while the
// lock is dropped are the ones not yet needed; it stops where the ring has
// been overwritten and then moves what it copied to the buffer's start.
int syslog_read_all(char* ubuf, int len, bool clear)
{
    unsigned long flags;
    unsigned long count = (unsigned long)len;
    if (count > LOG_BUF_LEN)
        count = LOG_BUF_LEN;

    spin_lock_irqsave(&console_lock, flags);
    if (count > logged_chars)
        count = logged_chars;
    if (clear)
        logged_chars = 0;
    unsigned long limit = log_start + log_size;
    unsigned long i;
    for (i = 0; i < count; i++) {
        unsigned long j = limit - 1 - i;
        if (j + LOG_BUF_LEN < log_start + log_size)
            break;
        char c = log_buf[j & LOG_BUF_MASK];
        spin_unlock_irqrestore(&console_lock, flags);
        if (put_user_u8((u8)c, (u8*)ubuf + count - 1 - i))
            return -EFAULT;
        spin_lock_irqsave(&console_lock, flags);
    }
    spin_unlock_irqrestore(&console_lock, flags);

    if (i != count) {
        unsigned long offset = count - i;
        char chunk[64];
        for (unsigned long done = 0; done < i;) {
            unsigned long n = min(i - done, (unsigned long)sizeof(chunk));
            if (copy_from_user(chunk, ubuf + offset + done, n) || copy_to_user(ubuf + done, chunk, n))
                return -EFAULT;
            done += n;
        }
    }
    return int(i);
}

// Set while a message is being put into the ring and on the consoles: a
// handler that interrupted that work on this processor must not print.
volatile int printing;

// Caller holds console_lock.
int vprintk_locked(const char* fmt, va_list args)
{
    printing = 1;
    // Bounded: a long message is cut at the end of buf, never written past.
    int n = vsnprintf(buf + 3, sizeof(buf) - 3, fmt, args);
    if (n > int(sizeof(buf) - 4))
        n = int(sizeof(buf) - 4);

    char* p = buf + 3;
    char* end = p + n;
    while (p < end) {
        char* line = p;  // what goes into the log
        char* msg = p;   // what the consoles get
        if (msg_level < 0) {
            if (valid_prefix(p)) {
                msg_level = p[1] - '0';
                msg = p + 3;
            } else {
                // The three bytes in front of the line are free: buf's head,
                // or the end of the previous line, already logged and shown.
                line = p - 3;
                line[0] = '<';
                line[1] = char('0' + default_message_loglevel);
                line[2] = '>';
                msg_level = default_message_loglevel;
            }
        }
        char* q = msg;
        while (q < end && *q != '\n')
            q++;
        bool newline = q < end;
        if (newline)
            q++;
        for (char* c = line; c < q; c++)
            emit_log_char(*c);
        if (msg_level < console_loglevel)
            write_consoles(msg, unsigned(q - msg));
        if (newline)
            msg_level = -1;
        p = q;
    }
    printing = 0;
    return n;
}

// Caller holds console_lock.
int printk_locked(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vprintk_locked(fmt, args);
    va_end(args);
    return n;
}

}  // namespace

extern "C" int printk(const char* fmt, ...)
{
    va_list args;
    unsigned long flags;

    spin_lock_irqsave(&console_lock, flags);
    va_start(args, fmt);
    int n = vprintk_locked(fmt, args);
    va_end(args);
    spin_unlock_irqrestore(&console_lock, flags);
    wake_up_interruptible(&log_wait);
    return n;
}

// For the start-up interrupt gates, which may interrupt printk itself (an
// NMI, a fault inside a console driver) or a processor holding the lock:
// the message is printed only when the console is free, never waited for,
// and nobody is woken. A message that finds the console busy is dropped.
extern "C" void printk_if_idle(const char* msg)
{
    unsigned long flags;
    local_irq_save(flags);
    if (!printing && spin_trylock(&console_lock)) {
        printk_locked("%s", msg);
        spin_unlock(&console_lock);
    }
    local_irq_restore(flags);
}

int do_syslog(int type, char* ubuf, int len)
{
    unsigned long flags;

    switch (type) {
    case 0:  // close the log
    case 1:  // open the log
        return 0;
    case 2:
    case 3:
    case 4:
        if (!ubuf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok_write(ubuf, (unsigned long)len))
            return -EFAULT;
        if (type == 2)
            return syslog_read(ubuf, len);
        return syslog_read_all(ubuf, len, type == 4);
    case 5:
        spin_lock_irqsave(&console_lock, flags);
        logged_chars = 0;
        spin_unlock_irqrestore(&console_lock, flags);
        return 0;
    case 6:
        console_loglevel = minimum_console_loglevel;
        return 0;
    case 7:
        console_loglevel = default_console_loglevel;
        return 0;
    case 8:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        return 0;
    default:
        return -EINVAL;
    }
}

extern "C" int sys_syslog(int type, char* ubuf, int len)
{
    if (type != 3 && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return do_syslog(type, ubuf, len);
}

extern "C" void console_print(const char* s)
{
    unsigned long flags;
    unsigned len = unsigned(strlen(s));
    spin_lock_irqsave(&console_lock, flags);
    write_consoles(s, len);
    spin_unlock_irqrestore(&console_lock, flags);
}

void unblank_console()
{
    unsigned long flags;
    spin_lock_irqsave(&console_lock, flags);
    for (console* c = console_drivers; c; c = c->next)
        if ((c->flags & CON_ENABLED) && c->unblank)
            c->unblank();
    spin_unlock_irqrestore(&console_lock, flags);
}

// Enables the console when no selection asks otherwise or when a "console="
// selection names it, links it into console_drivers and, with
// CON_PRINTBUFFER, replays the unread log to it. A console that ends up not
// enabled is not registered. May call the console's setup.
extern "C" void register_console(console* co)
{
    // Without a selection the first console that accepts is taken, as the
    // console device.
    if (preferred_console < 0) {
        if (co->index < 0)
            co->index = 0;
        if (!co->setup || co->setup(co, nullptr) == 0) {
            co->flags |= CON_ENABLED | CON_CONSDEV;
            preferred_console = 0;
        }
    }

    for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        console_selection& sel = console_cmdline[i];
        if (strcmp(sel.name, co->name) != 0)
            continue;
        if (co->index >= 0 && co->index != sel.index)
            continue;
        if (co->index < 0)
            co->index = s16(sel.index);
        if (co->setup && co->setup(co, sel.options) != 0)
            break;
        co->flags |= CON_ENABLED;
        co->index = s16(sel.index);
        if (i == preferred_console)
            co->flags |= CON_CONSDEV;
        break;
    }

    if (!(co->flags & CON_ENABLED))
        return;

    unsigned long flags;
    spin_lock_irqsave(&console_lock, flags);
    if ((co->flags & CON_CONSDEV) || !console_drivers) {
        co->next = console_drivers;
        console_drivers = co;
    } else {
        co->next = console_drivers->next;
        console_drivers->next = co;
    }

    if (co->flags & CON_PRINTBUFFER) {
        // Pieces of at most 15 bytes, ending early at a newline. The line
        // level is this replay's own, so a line printk is in the middle of
        // keeps its level.
        char piece[16];
        int level = -1;
        unsigned long p = log_start;
        unsigned j = 0;
        for (unsigned long i = 0; i < log_size; i++) {
            piece[j++] = log_buf[p & LOG_BUF_MASK];
            p++;
            if (piece[j - 1] != '\n' && i < log_size - 1 && j < sizeof(piece) - 1)
                continue;
            piece[j] = 0;
            const char* text = piece;
            unsigned len = j;
            if (level < 0) {
                if (j >= 3 && valid_prefix(piece)) {
                    level = piece[1] - '0';
                    text += 3;
                    len -= 3;
                } else {
                    level = default_message_loglevel;
                }
            }
            if (level < console_loglevel && len && co->write)
                co->write(co, text, len);
            if (piece[j - 1] == '\n')
                level = -1;
            j = 0;
        }
    }
    spin_unlock_irqrestore(&console_lock, flags);
}

extern "C" int unregister_console(console* co)
{
    unsigned long flags;
    int res = 1;
    spin_lock_irqsave(&console_lock, flags);
    for (console** pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == co) {
            *pp = co->next;
            res = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&console_lock, flags);
    return res;
}

void tty_write_message(tty_struct* tty, const char* msg)
{
    if (tty && tty->driver.write)
        tty->driver.write(tty, 0, (const unsigned char*)msg, int(strlen(msg)));
}

// "console=": name, unit number and options of one selection, e.g.
// "ttyS1,9600n8" gives "ttyS", 1 and "9600n8"; a value starting with a digit
// names a serial line. The comma in the command line becomes a NUL. At most
// MAX_CMDLINECONSOLES different selections; a repeated one only becomes the
// preferred one again.
void console_setup(char* str, int*)
{
    if (!str)
        return;

    char name[sizeof(console_cmdline[0].name)];
    if (*str >= '0' && *str <= '9') {
        strcpy(name, "ttyS");
        strncpy(name + 4, str, sizeof(name) - 5);
    } else {
        strncpy(name, str, sizeof(name) - 1);
    }
    name[sizeof(name) - 1] = 0;

    char* options = strchr(str, ',');
    if (options)
        *options++ = 0;

    char* s = name;
    while (*s && !(*s >= '0' && *s <= '9'))
        s++;
    int idx = int(simple_strtoul(s, nullptr, 10));
    *s = 0;
    if (!name[0])
        return;  // nothing named: no selection

    int i;
    for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
        if (strcmp(console_cmdline[i].name, name) == 0 && console_cmdline[i].index == idx) {
            preferred_console = i;
            return;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return;
    preferred_console = i;
    strcpy(console_cmdline[i].name, name);
    console_cmdline[i].options = options;
    console_cmdline[i].index = idx;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(console_print);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);
}  // namespace
