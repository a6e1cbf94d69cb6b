// The slow timer wheel that connection entries expire on (64-tick slots,
// turned once a second), and the once-a-second defence against running out
// of memory: random dropping of idle entries, refusing a share of new
// connections, and the secure state tables.
#include <vemox/ip_masq.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/fs.h>
#include <vemox/pagemap.h>
#include <vemox/netdevice.h>
#include <vemox/sysctl.h>
#include <vemox/string.h>
#include <uapi/errno.h>

sltimer_vec_root sltv1;
sltimer_vec sltv2, sltv3;
unsigned long sltimer_jiffies;
rwlock_t sltimerlist_lock = RW_LOCK_UNLOCKED;
timer_list slow_timer;

static void internal_add_sltimer(timer_list* timer)
{
    unsigned long expires = timer->expires;
    unsigned long idx = (expires - sltimer_jiffies) / SLTIMER_PERIOD;
    timer_list** slot;
    if ((long)(expires - sltimer_jiffies) < 0)
        slot = &sltv1.vec[sltv1.index];   // already due: the next turn runs it
    else if (idx < TVR_SIZE)
        slot = &sltv1.vec[(expires / SLTIMER_PERIOD) & (TVR_SIZE - 1)];
    else if (idx < (1ul << (TVR_BITS + TVN_BITS)))
        slot = &sltv2.vec[(expires >> 16) & (TVN_SIZE - 1)];
    else
        slot = &sltv3.vec[(expires >> 24) & (TVN_SIZE - 1)];
    timer->next = *slot;
    if (*slot)
        (*slot)->prev = &timer->next;
    *slot = timer;
    timer->prev = slot;
}

static void detach_sltimer(timer_list* timer)
{
    *timer->prev = timer->next;
    if (timer->next)
        timer->next->prev = timer->prev;
    timer->next = nullptr;
    timer->prev = nullptr;
}

void add_sltimer(timer_list* timer)
{
    write_lock(&sltimerlist_lock);
    if (timer->prev) {
        write_unlock(&sltimerlist_lock);
        printk("bug: kernel sltimer added twice at %p.\n", __builtin_return_address(0));
        return;
    }
    internal_add_sltimer(timer);
    write_unlock(&sltimerlist_lock);
}

void mod_sltimer(timer_list* timer, unsigned long expires)
{
    write_lock(&sltimerlist_lock);
    timer->expires = expires;
    if (timer->prev)
        detach_sltimer(timer);
    internal_add_sltimer(timer);
    write_unlock(&sltimerlist_lock);
}

int del_sltimer(timer_list* timer)
{
    write_lock(&sltimerlist_lock);
    int ret = 0;
    if (timer->prev) {
        detach_sltimer(timer);
        ret = 1;
    }
    write_unlock(&sltimerlist_lock);
    return ret;
}

// Moves every timer of the level's current slot down by its expiry.
static void cascade_sltimers(sltimer_vec* tv)
{
    timer_list* t = tv->vec[tv->index];
    tv->vec[tv->index] = nullptr;
    while (t) {
        timer_list* next = t->next;
        t->next = nullptr;
        t->prev = nullptr;
        internal_add_sltimer(t);
        t = next;
    }
    tv->index = (tv->index + 1) & (TVN_SIZE - 1);
}

// Runs every slot the wheel has fallen behind by.
static void run_sltimer_list()
{
    write_lock(&sltimerlist_lock);
    while ((long)(jiffies - sltimer_jiffies) >= 0) {
        if (!sltv1.index) {
            cascade_sltimers(&sltv2);
            if (sltv2.index == 1)
                cascade_sltimers(&sltv3);
        }
        timer_list* t;
        while ((t = sltv1.vec[sltv1.index]) != nullptr) {
            detach_sltimer(t);
            void (*fn)(unsigned long) = t->function;
            unsigned long data = t->data;
            write_unlock(&sltimerlist_lock);
            fn(data);
            write_lock(&sltimerlist_lock);
        }
        sltimer_jiffies += SLTIMER_PERIOD;
        sltv1.index = (sltv1.index + 1) & (TVR_SIZE - 1);
    }
    write_unlock(&sltimerlist_lock);
}

void sltimer_init()
{
    write_lock(&sltimerlist_lock);
    memset(&sltv1, 0, sizeof(sltv1));
    memset(&sltv2, 0, sizeof(sltv2));
    memset(&sltv3, 0, sizeof(sltv3));
    // Start on a slot boundary, with each level's index where the cascade
    // will next look, so that slots chosen from expiry times line up.
    sltimer_jiffies = jiffies & ~(unsigned long)(SLTIMER_PERIOD - 1);
    sltv1.index = (sltimer_jiffies / SLTIMER_PERIOD) & (TVR_SIZE - 1);
    sltv2.index = ((sltimer_jiffies + 0xFFFF) >> 16) & (TVN_SIZE - 1);
    sltv3.index = ((sltimer_jiffies + 0xFFFFFF) >> 24) & (TVN_SIZE - 1);
    write_unlock(&sltimerlist_lock);
    init_timer(&slow_timer);
    slow_timer.function = sltimer_handler;
}

// ---- Defence -------------------------------------------------------------

ip_vs_defense_settings sysctl_ip_vs = {1024, 10, 0, 0, 0};
int ip_vs_dropentry;
int ip_masq_drop_rate;
int ip_masq_drop_counter;
int todrop_rate[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
int todrop_counter[9];

unsigned long ip_vs_available_pages()
{
    return page_cache_size + nr_free_pages + buffermem / 4096;
}

// One knob's automaton: 1 armed, 2 on while memory is low, 0 off, 3 on.
// Returns whether the defence is on now.
static bool defense_step(int& mode, bool low)
{
    switch (mode) {
    case 1:
        if (low)
            mode = 2;
        return low;
    case 2:
        if (!low)
            mode = 1;
        return low;
    case 3:
        return true;
    default:
        return false;
    }
}

void update_defense_level(unsigned long available)
{
    ip_vs_defense_settings& s = sysctl_ip_vs;
    long thresh = s.amemthresh;
    bool low = (long)available < thresh;

    ip_vs_dropentry = defense_step(s.drop_entry, low) ? 1 : 0;

    int pmode = s.drop_packet;
    if (defense_step(s.drop_packet, low)) {
        if (pmode == 3)
            ip_masq_drop_rate = s.am_droprate;
        else
            ip_masq_drop_rate = ip_masq_drop_counter = thresh / (thresh - (long)available);
    } else {
        ip_masq_drop_rate = 0;
    }

    ip_masq_secure_tcp_set(defense_step(s.secure_tcp, low) ? 1 : 0);
}

// Drops idle and half-open virtual server connections at random.  A drop
// ends its round: the entry and its controller may be freed by then, and
// the bucket may have changed while the lock was released.
static void ip_vs_random_dropentry()
{
    if (!ip_vs_table)
        return;
    for (int round = 0; round < 128; round++) {
        unsigned hash = net_random() & (IP_VS_TAB_SIZE - 1);
        write_lock(&__ip_masq_lock);
        bool locked = true;
        for (list_head* l = ip_vs_table[hash].next; l != &ip_vs_table[hash]; l = l->next) {
            ip_masq* ms = list_entry(l, ip_masq, m_list);
            if (ms->dport == 0)
                continue;   // persistence template
            bool drop = false;
            switch (ms->state) {
            case IP_MASQ_S_SYN_RECV:
            case IP_MASQ_S_SYNACK:
                drop = true;
                break;
            case IP_MASQ_S_ESTABLISHED:
            case IP_MASQ_S_UDP: {
                if ((long)(jiffies + ms->timeout - ms->timer.expires) < 6000)
                    break;
                int cnt = atomic_read(&ms->in_pkts);
                if (cnt > 8 || cnt < 0 || !todrop_rate[cnt])
                    break;
                if (--todrop_counter[cnt] > 0)
                    break;
                todrop_counter[cnt] = todrop_rate[cnt];
                drop = true;
                break;
            }
            default:
                break;
            }
            if (!drop)
                continue;
            ip_masq* ctl = ms->control;
            write_unlock(&__ip_masq_lock);
            if (del_sltimer(&ms->timer))
                masq_expire((unsigned long)ms);
            if (ctl && !atomic_read(&ctl->n_control) && del_sltimer(&ctl->timer))
                masq_expire((unsigned long)ctl);
            locked = false;
            break;
        }
        if (locked)
            write_unlock(&__ip_masq_lock);
    }
}

void sltimer_handler(unsigned long)
{
    run_sltimer_list();
    update_defense_level(ip_vs_available_pages());
    if (ip_vs_dropentry)
        ip_vs_random_dropentry();
    mod_timer(&slow_timer, jiffies + HZ);
}

// Writes of the three modes: a value outside 0-3 is undone, any other
// change takes effect at once.
static int ip_vs_sysctl_defense_mode(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp)
{
    int* valp = (int*)ctl->data;
    int old = *valp;
    int ret = proc_dointvec(ctl, write, filp, buffer, lenp);
    if (write && *valp != old) {
        if ((unsigned)*valp > 3)
            *valp = old;
        else
            update_defense_level(ip_vs_available_pages());
    }
    return ret;
}

#define VS_ROW(num, name, field, handler)                                                          \
    {num, name, &sysctl_ip_vs.field, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr, nullptr}

extern "C" {
ctl_table ipv4_vs_table[] = {
    VS_ROW(1, "amemthresh", amemthresh, proc_dointvec),
    VS_ROW(2, "am_droprate", am_droprate, proc_dointvec),
    VS_ROW(3, "drop_entry", drop_entry, ip_vs_sysctl_defense_mode),
    VS_ROW(4, "drop_packet", drop_packet, ip_vs_sysctl_defense_mode),
    VS_ROW(5, "secure_tcp", secure_tcp, ip_vs_sysctl_defense_mode),
    {},
};
}
