// Queueing disciplines between dev_queue_xmit and a device's driver, as the
// device layer uses them: set-up of a new device, activation on open,
// deactivation on close, shutdown on unregistration, one hand-over attempt,
// and the run list of disciplines that still hold frames.
#pragma once
#include <vemox/skbuff.h>
#include <uapi/netlink.h>

struct netdevice;
struct qdisc;
struct qdisc_class_ops;
struct tc_msg;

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

// A discipline's counters: the record that attribute 3 carries.
using qdisc_stats = tc_stats;

// qdisc::flags.
constexpr u32 TCQ_F_BUILTIN = 0x1;   // never freed
constexpr u32 TCQ_F_THROTTLED = 0x2;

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

// ---------------------------------------------------------------------------
// Creating and destroying disciplines.

// The private area behind the record.
static inline void* qdisc_priv(qdisc* q) { return q + 1; }
constexpr unsigned QDISC_ALLOC_SIZE = 100;  // what a discipline allocates besides its private area

extern "C" {
extern qdisc_ops noop_qdisc_ops;
extern qdisc_ops noqueue_qdisc_ops;
extern qdisc_ops pfifo_fast_ops;
extern qdisc_ops pfifo_qdisc_ops;
extern qdisc_ops bfifo_qdisc_ops;
}

qdisc* qdisc_create_dflt(netdevice* dev, qdisc_ops* ops);
void qdisc_reset(qdisc* q);
void qdisc_destroy(qdisc* q);

// ---------------------------------------------------------------------------
// Classes and filters: operation records of classful kinds and of filter
// kinds (none is built in; modules bring them).

struct tcf_proto;

// Passed to a class walk; the callback's negative result stops it.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(qdisc* q, unsigned long cl, qdisc_walker* w);
};

struct qdisc_class_ops {
    int (*graft)(qdisc* q, unsigned long cl, qdisc* child, qdisc** old);
    qdisc* (*leaf)(qdisc* q, unsigned long cl);
    unsigned long (*get)(qdisc* q, u32 classid);
    void (*put)(qdisc* q, unsigned long cl);
    int (*change)(qdisc* q, u32 classid, u32 parentid, rtattr** attrs, unsigned long* cl);
    int (*delete_class)(qdisc* q, unsigned long cl);
    void (*walk)(qdisc* q, qdisc_walker* w);
    tcf_proto** (*tcf_chain)(qdisc* q, unsigned long cl);
    unsigned long (*bind_tcf)(qdisc* q, unsigned long parent, u32 classid);
    void (*unbind_tcf)(qdisc* q, unsigned long cl);
    int (*dump)(qdisc* q, unsigned long cl, sk_buff* skb, tc_msg* tcm);
};

// What a classifier decided.
struct tcf_result {
    unsigned long cls;
    u32 classid;
};

struct tcf_proto_ops;

// One (chain, priority) entry of a filter chain.
struct tcf_proto {
    tcf_proto* next;
    void* root;
    int (*classify)(sk_buff* skb, tcf_proto* tp, tcf_result* res);
    u16 protocol;  // network order; 0x0003 = all
    u32 prio;      // major part only
    u32 classid;   // the discipline or class the chain belongs to
    qdisc* q;
    void* data;
    tcf_proto_ops* ops;
};

// Passed to a filter walk.
struct tcf_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(tcf_proto* tp, unsigned long fh, tcf_walker* w);
};

struct tcf_proto_ops {
    tcf_proto_ops* next;
    char kind[16];
    int (*classify)(sk_buff* skb, tcf_proto* tp, tcf_result* res);
    int (*init)(tcf_proto* tp);
    void (*destroy)(tcf_proto* tp);
    unsigned long (*get)(tcf_proto* tp, u32 handle);
    void (*put)(tcf_proto* tp, unsigned long fh);
    int (*change)(tcf_proto* tp, unsigned long base, u32 handle, rtattr** attrs, unsigned long* fh);
    int (*delete_filter)(tcf_proto* tp, unsigned long fh);
    void (*walk)(tcf_proto* tp, tcf_walker* w);
    int (*dump)(tcf_proto* tp, unsigned long fh, sk_buff* skb, tc_msg* tcm);
};

// A rate table, shared by identical rate parameters.
struct qdisc_rate_table {
    tc_ratespec rate;
    u32 data[256];  // time to send (index << cell_log) bytes, in clock units
    qdisc_rate_table* next;
    int refcnt;
};

// Registries.
int register_qdisc(qdisc_ops* ops);
int unregister_qdisc(qdisc_ops* ops);
int register_tcf_proto_ops(tcf_proto_ops* ops);
int unregister_tcf_proto_ops(tcf_proto_ops* ops);
qdisc_ops* qdisc_lookup_ops(const rtattr* kind);
tcf_proto_ops* tcf_proto_lookup_ops(const rtattr* kind);
qdisc* qdisc_lookup(netdevice* dev, u32 handle);
qdisc* qdisc_leaf(qdisc* p, u32 classid);
qdisc_rate_table* qdisc_get_rtab(const tc_ratespec* r, const rtattr* tab);
void qdisc_put_rtab(qdisc_rate_table* tab);
qdisc* dev_graft_qdisc(netdevice* dev, qdisc* q);
void tc_filter_init();

// The scheduler clock: the tick counter shifted left by 13.
constexpr int PSCHED_JSCALE = 13;
extern "C" {
extern u32 psched_tick_per_us;
extern u32 psched_us_per_tick;
}
u64 psched_get_time();

// ---------------------------------------------------------------------------
// Rate estimation and policing.

int qdisc_new_estimator(qdisc_stats* stats, const rtattr* opt);
void qdisc_kill_estimator(qdisc_stats* stats);

struct tcf_policer {
    tcf_policer* next;
    int refcnt;
    u32 index;
    int action;       // for non-conforming packets
    int result;       // for conforming packets
    u32 ewma_rate;    // average-rate ceiling, bytes per second; 0 = none
    u32 burst;        // clock units
    u32 mtu;
    s32 toks;
    s32 ptoks;
    u64 t_c;          // clock time of the last conforming packet
    qdisc_rate_table* rate_table;
    qdisc_rate_table* peak_table;
    qdisc_stats stats;
};

tcf_policer* tcf_police_locate(const rtattr* rta, const rtattr* est);
int tcf_police(sk_buff* skb, tcf_policer* p);
void tcf_police_destroy(tcf_policer* p);
// Drops one reference; the last destroys the policer.
void tcf_police_release(tcf_policer* p);
int tcf_police_dump(sk_buff* skb, tcf_policer* p);
