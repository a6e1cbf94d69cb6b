// Routing-netlink neighbour messages: adding and deleting entries (and
// proxy entries) of a family's neighbour table, and the dump of every
// entry of every table.
#include <vemox/kernel.h>
#include <vemox/neighbour.h>
#include <vemox/netdevice.h>
#include <vemox/netlink.h>
#include <vemox/rtnetlink.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>

namespace {

// What an add or delete request names, once checked.
struct neigh_req {
    neigh_msg* ndm;
    neigh_table* tbl;
    netdevice* dev;    // null for a proxy entry on every device
    const void* key;   // the address the entry is for
};

// What add and delete check alike: the device (when an index is given),
// the family's table and the key. 0 with the request filled in, or the
// error.
int neigh_request(netlink_header* nlh, rtattr** attrs, neigh_req* rq)
{
    auto* ndm = static_cast<neigh_msg*>(netlink_data(nlh));
    netdevice* dev = nullptr;
    if (ndm->ifindex && !(dev = dev_get_by_index(ndm->ifindex)))
        return -ENODEV;
    neigh_table* tbl = neigh_tables;
    while (tbl && tbl->family != ndm->family)
        tbl = tbl->next;
    if (!tbl)
        return -EADDRNOTAVAIL;
    rtattr* key = attrs[NEIGH_ATTR_DST - 1];
    if (!key || key->rta_len != tbl->key_len + 4)
        return -EINVAL;
    if (!(ndm->flags & NTF_PROXY)) {
        if (!dev)
            return -EINVAL;
        rtattr* ll = attrs[NEIGH_ATTR_LLADDR - 1];
        if (ll && ll->rta_len != dev->addr_len + 4)
            return -EINVAL;
    }
    rq->ndm = ndm;
    rq->tbl = tbl;
    rq->dev = dev;
    rq->key = rta_data(key);
    return 0;
}

const u8* lladdr_of(rtattr** attrs)
{
    rtattr* ll = attrs[NEIGH_ATTR_LLADDR - 1];
    return ll ? static_cast<const u8*>(rta_data(ll)) : nullptr;
}

// One entry as a type-28 message; -1 (nothing left behind) when it does
// not fit.
int neigh_fill_info(sk_buff* skb, neighbour* n, u32 port_id, u32 seq)
{
    unsigned char* b = skb->tail;
    netlink_header* nlh = netlink_put(skb, port_id, seq, RTMSG_NEW_NEIGH, sizeof(neigh_msg));
    if (!nlh)
        return -1;
    auto* ndm = static_cast<neigh_msg*>(netlink_data(nlh));
    ndm->family = u8(n->tbl->family);
    ndm->flags = n->flags;
    ndm->type = n->type;
    ndm->state = n->nud_state;
    ndm->ifindex = n->dev->ifindex;
    u32 now = u32(jiffies);
    neigh_cacheinfo ci = {now - n->confirmed, now - n->used, now - n->updated, u32(atomic_read(&n->refcnt))};
    bool ok = rta_put(skb, NEIGH_ATTR_DST, n->tbl->key_len, n->primary_key);
    if (ok && (n->nud_state & NUD_VALID))
        ok = rta_put(skb, NEIGH_ATTR_LLADDR, n->dev->addr_len, n->ha);
    ok = ok && rta_put(skb, NEIGH_ATTR_CACHEINFO, sizeof(ci), &ci);
    if (!ok) {
        skb_trim(skb, unsigned(b - skb->data));
        return -1;
    }
    nlh->length = u32(skb->tail - b);
    return int(skb->len);
}

// The entries of one table from the bucket and entry saved in the dump's
// second and third words; -1 when the reply filled up.
int neigh_dump_table(neigh_table* tbl, sk_buff* skb, nl_dump_state* cb)
{
    int s_h = int(cb->args[1]);
    int s_idx = int(cb->args[2]);
    int h, idx = 0;
    for (h = 0; h <= NEIGH_HASHMASK; h++) {
        if (h < s_h)
            continue;
        if (h > s_h)
            s_idx = 0;
        bh_atomic_guard g;
        idx = 0;
        for (neighbour* n = tbl->hash_buckets[h]; n; n = n->next, idx++) {
            if (idx < s_idx)
                continue;
            if (neigh_fill_info(skb, n, nl_cb(cb->skb)->src_port_id, cb->nlh->seq) < 0) {
                cb->args[1] = h;
                cb->args[2] = idx;
                return -1;
            }
        }
    }
    cb->args[1] = h;
    cb->args[2] = idx;
    return int(skb->len);
}

}  // namespace

int neigh_add(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    neigh_req rq;
    if (int err = neigh_request(nlh, attrs, &rq))
        return err;
    if (rq.ndm->flags & NTF_PROXY)
        return pneigh_lookup(rq.tbl, rq.key, rq.dev, 1) ? 0 : -ENOBUFS;
    neighbour* n = __neigh_lookup(rq.tbl, rq.key, rq.dev, 0);
    if (n) {
        if (nlh->flags & NETLINK_F_EXCL) {
            neigh_release(n);
            return -EEXIST;
        }
    } else {
        if (!(nlh->flags & NETLINK_F_CREATE))
            return -ENOENT;
        n = __neigh_lookup(rq.tbl, rq.key, rq.dev, 1);
        if (!n)
            return -ENOBUFS;
    }
    int err = neigh_update(n, lladdr_of(attrs), u8(rq.ndm->state), nlh->flags & NETLINK_F_REPLACE, 0);
    neigh_release(n);
    return err;
}

int neigh_delete(sk_buff*, netlink_header* nlh, rtattr** attrs)
{
    neigh_req rq;
    if (int err = neigh_request(nlh, attrs, &rq))
        return err;
    if (rq.ndm->flags & NTF_PROXY)
        return pneigh_delete(rq.tbl, rq.key, rq.dev);
    neighbour* n = neigh_lookup(rq.tbl, rq.key, rq.dev);
    if (!n)
        return 0;
    int err = neigh_update(n, nullptr, NUD_FAILED, 1, 0);
    neigh_release(n);
    return err;
}

int neigh_dump_info(sk_buff* skb, nl_dump_state* cb)
{
    // The request's family is the first byte of its body; 0 dumps all.
    int family = cb->nlh->length > sizeof(netlink_header) ? *static_cast<u8*>(netlink_data(cb->nlh)) : 0;
    int s_t = int(cb->args[0]);
    int t = 0;
    for (neigh_table* tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        if (neigh_dump_table(tbl, skb, cb) < 0)
            break;
    }
    cb->args[0] = t;
    return int(skb->len);
}
