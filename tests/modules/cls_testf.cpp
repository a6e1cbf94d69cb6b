// A test classifier, "testf": up to eight filters per chain entry, named by
// handles 1 to 8, that match nothing. The module loader program loads it
// when the kernel asks for "cls_testf".
#include <vemox/kernel.h>
#include <vemox/module.h>
#include <vemox/pkt_sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include "versions.h"

VERSIONED(printk);
VERSIONED(kmalloc);
VERSIONED(kfree);
VERSIONED(register_tcf_proto_ops);
VERSIONED(unregister_tcf_proto_ops);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

constexpr u32 FILTERS = 8;

struct testf_head {
    bool used[FILTERS + 1];
};

testf_head* head(tcf_proto* tp) { return static_cast<testf_head*>(tp->root); }

int testf_classify(sk_buff*, tcf_proto*, tcf_result*) { return -1; }

int testf_init(tcf_proto* tp)
{
    tp->root = kmalloc(sizeof(testf_head), GFP_KERNEL);
    if (!tp->root)
        return -105;
    memset(tp->root, 0, sizeof(testf_head));
    return 0;
}

void testf_destroy(tcf_proto* tp) { kfree(tp->root); }

unsigned long testf_get(tcf_proto* tp, u32 handle)
{
    return handle >= 1 && handle <= FILTERS && head(tp)->used[handle] ? handle : 0;
}

void testf_put(tcf_proto*, unsigned long) {}

int testf_change(tcf_proto* tp, unsigned long, u32 handle, rtattr**, unsigned long* fh)
{
    if (handle == 0)
        for (handle = 1; handle <= FILTERS && head(tp)->used[handle]; handle++) {
        }
    if (handle < 1 || handle > FILTERS)
        return -22;
    head(tp)->used[handle] = true;
    *fh = handle;
    return 0;
}

int testf_delete(tcf_proto* tp, unsigned long fh)
{
    head(tp)->used[fh] = false;
    return 0;
}

void testf_walk(tcf_proto* tp, tcf_walker* w)
{
    for (u32 h = 1; h <= FILTERS && !w->stop; h++) {
        if (!head(tp)->used[h])
            continue;
        if (w->count < w->skip) {
            w->count++;
            continue;
        }
        if (w->fn(tp, h, w) < 0) {
            w->stop = 1;
            break;
        }
        w->count++;
    }
}

int testf_dump(tcf_proto*, unsigned long fh, sk_buff* skb, tc_msg* t)
{
    t->handle = u32(fh);
    return int(skb->len);
}

tcf_proto_ops testf_ops = {
    nullptr,    "testf",       testf_classify, testf_init,   testf_destroy, testf_get,
    testf_put,  testf_change,  testf_delete,   testf_walk,   testf_dump,
};

}  // namespace

int vemox_module_init()
{
    if (register_tcf_proto_ops(&testf_ops))
        return -1;
    printk(KERN_INFO "cls_testf: loaded\n");
    return 0;
}

void vemox_module_cleanup() { unregister_tcf_proto_ops(&testf_ops); }
