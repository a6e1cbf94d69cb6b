// Queueing disciplines between dev_queue_xmit and a device's driver, as the
// device layer uses them: set-up of a new device, activation on open,
// deactivation on close, shutdown on unregistration, one hand-over attempt,
// and the run list of disciplines that still hold frames.
#pragma once
#include <vemox/skbuff.h>

struct netdevice;
struct qdisc;
struct qdisc_class_ops;
struct rtattr;

struct qdisc_ops {
    qdisc_ops* next;
    qdisc_class_ops* cl_ops;
    char id[16];
    int priv_size;
    int (*enqueue)(sk_buff* skb, qdisc* q);
    sk_buff* (*dequeue)(qdisc* q);
    int (*requeue)(sk_buff* skb, qdisc* q);
    int (*drop)(qdisc* q);
    int (*init)(qdisc* q, rtattr* arg);
    void (*reset)(qdisc* q);
    void (*destroy)(qdisc* q);
    int (*change)(qdisc* q, rtattr* arg);
    int (*dump)(qdisc* q, sk_buff* skb);
};
static_assert(sizeof(qdisc_ops) == 64 || sizeof(void*) != 4);

struct qdisc_stats {
    u64 bytes;
    u32 packets, drops, overlimits, bps, pps, qlen, backlog;
};

struct qdisc {
    qdisc* run_next;
    int (*enqueue)(sk_buff* skb, qdisc* q);
    sk_buff* (*dequeue)(qdisc* q);
    u32 flags;
    qdisc_ops* ops;
    qdisc* next;
    u32 handle;
    atomic_t refcnt;
    skb_queue q;
    netdevice* dev;
    qdisc_stats stats;
    u32 tx_timeout;
    u32 tx_last;
    int (*reshape_fail)(sk_buff* skb, qdisc* q);
    qdisc* parent;
};

extern "C" {
// The run list's head word; the list is empty while it points at itself.
extern qdisc* qdisc_head;
extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
}

static inline bool qdisc_run_list_empty() { return qdisc_head == reinterpret_cast<qdisc*>(&qdisc_head); }

void dev_init_scheduler(netdevice* dev);
void dev_activate(netdevice* dev);
void dev_deactivate(netdevice* dev);
void dev_shutdown(netdevice* dev);
int qdisc_restart(netdevice* dev);
void qdisc_run_queues();
int pktsched_init();
