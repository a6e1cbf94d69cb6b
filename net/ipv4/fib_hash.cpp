// The route tables: per table 33 zones by prefix length, each a hash of
// bucket chains sorted by key (the stored word, compared unsigned), then
// TOS descending, then priority ascending. Lookups go from the longest
// prefix to the shortest and stop in a chain at the first larger key.
// Deleting the last route of a key and TOS leaves a zombie in place that
// lookups skip and a flush frees.
//
// Locking: lookups take no lock; changes run under the configuration lock
// and unlink before synchronize_bh and freeing; the zone switch of growth
// and the neighbour look-up of default choice hold bottom halves off.
#include <vemox/config.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/mm.h>
#include <vemox/arp.h>
#include <vemox/neighbour.h>
#include <vemox/netlink.h>
#include <vemox/skbuff.h>
#include <vemox/netdevice.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <uapi/errno.h>
#include <uapi/netlink.h>

extern "C" {
int fib_hash_zombies;
int fn_hash_last_dflt = -1;
}

namespace {

constexpr u8 FN_S_ZOMBIE = 1;
constexpr u8 FN_S_ACCESSED = 2;

struct fib_node {
    fib_node* fn_next;
    fib_info* fn_info;
    u32 fn_key;
    u8 fn_tos;
    u8 fn_type;
    u8 fn_scope;
    u8 fn_state;
};

struct fn_zone {
    fn_zone* fz_next;
    fib_node** fz_hash;
    int fz_nent;
    int fz_divisor;
    u32 fz_hashmask;
    int fz_order;
    u32 fz_mask;  // network order
};

struct fn_hash {
    fn_zone* fn_zones[33];
    fn_zone* fn_zone_list;
};

fn_hash* hash_of(fib_table* tb) { return static_cast<fn_hash*>(tb->tb_data); }

u32 to_host(u32 v) { return __builtin_bswap32(v); }


u32 fn_hash_code(u32 key, const fn_zone* fz)
{
    u32 h = fz->fz_order ? to_host(key) >> (32 - fz->fz_order) : 0;
    h ^= (h >> 20);
    h ^= (h >> 10);
    h ^= (h >> 5);
    return h & fz->fz_hashmask;
}

fib_node** fz_chain_p(u32 key, fn_zone* fz) { return &fz->fz_hash[fn_hash_code(key, fz)]; }

// Keys are ordered as the stored words.
bool key_lt(u32 a, u32 b) { return a < b; }

fib_node** alloc_buckets(int divisor)
{
    auto* h = static_cast<fib_node**>(kmalloc(divisor * sizeof(fib_node*), GFP_KERNEL));
    if (h)
        memset(h, 0, divisor * sizeof(fib_node*));
    return h;
}

void rehash_zone(fn_zone* fz)
{
    int new_divisor;
    switch (fz->fz_divisor) {
    case 16:
        new_divisor = 256;
        break;
    case 256:
        new_divisor = 1024;
        break;
    default:
        printk("<2>route: bad divisor %d!\n", fz->fz_divisor);
        return;
    }
    fib_node** ht = alloc_buckets(new_divisor);
    if (!ht)
        return;
    fib_node** old = fz->fz_hash;
    int old_divisor = fz->fz_divisor;
    start_bh_atomic();
    fz->fz_hash = ht;
    fz->fz_divisor = new_divisor;
    fz->fz_hashmask = new_divisor - 1;
    for (int i = 0; i < old_divisor; i++) {
        fib_node* f = old[i];
        while (f) {
            fib_node* next = f->fn_next;
            fib_node** fp = fz_chain_p(f->fn_key, fz);
            // Behind every node whose key is not greater: equal keys keep
            // their order.
            while (*fp && !key_lt(f->fn_key, (*fp)->fn_key))
                fp = &(*fp)->fn_next;
            f->fn_next = *fp;
            *fp = f;
            f = next;
        }
    }
    end_bh_atomic();
    kfree(old);
}

fn_zone* new_zone(fn_hash* table, int z)
{
    auto* fz = static_cast<fn_zone*>(kmalloc(sizeof(fn_zone), GFP_KERNEL));
    if (!fz)
        return nullptr;
    memset(fz, 0, sizeof(*fz));
    fz->fz_divisor = z ? 16 : 1;
    fz->fz_hashmask = fz->fz_divisor - 1;
    fz->fz_hash = alloc_buckets(fz->fz_divisor);
    if (!fz->fz_hash) {
        kfree(fz);
        return nullptr;
    }
    fz->fz_order = z;
    fz->fz_mask = inet_make_mask(z);

    // Directly after the nearest zone with a longer prefix.
    int i;
    for (i = z + 1; i <= 32; i++)
        if (table->fn_zones[i])
            break;
    start_bh_atomic();
    if (i > 32) {
        fz->fz_next = table->fn_zone_list;
        table->fn_zone_list = fz;
    } else {
        fz->fz_next = table->fn_zones[i]->fz_next;
        table->fn_zones[i]->fz_next = fz;
    }
    table->fn_zones[z] = fz;
    end_bh_atomic();
    return fz;
}

// The prefix of a request (0 without a destination); false when it has
// bits outside the zone's mask.
bool request_key(const fib_attrs& rta, const fn_zone* fz, u32* key)
{
    u32 dst = 0;
    if (rta[RTA_DST - 1])
        memcpy(&dst, rta[RTA_DST - 1], 4);
    *key = dst;
    return !(dst & ~fz->fz_mask);
}

void free_node(fib_node* f)
{
    fib_release_info(f->fn_info);
    kfree(f);
}

int fn_hash_lookup(fib_table* tb, const route_key* key, fib_result* res)
{
    for (fn_zone* fz = hash_of(tb)->fn_zone_list; fz; fz = fz->fz_next) {
        u32 k = key->dst & fz->fz_mask;
        for (fib_node* f = *fz_chain_p(k, fz); f; f = f->fn_next) {
            if (key_lt(k, f->fn_key))
                break;
            if (f->fn_key != k)
                continue;
            if (f->fn_tos && f->fn_tos != key->tos)
                continue;
            f->fn_state |= FN_S_ACCESSED;
            if (f->fn_state & FN_S_ZOMBIE)
                continue;
            if (f->fn_scope < key->scope)
                continue;
            int err = fib_semantic_match(f->fn_type, f->fn_info, key, res);
            if (err == 0) {
                res->type = f->fn_type;
                res->scope = f->fn_scope;
                res->prefixlen = u8(fz->fz_order);
                res->prefix = &f->fn_key;
                return 0;
            }
            if (err < 0)
                return err;
        }
    }
    return 1;
}

void fn_hash_select_default(fib_table* tb, const route_key*, fib_result* res)
{
    fn_zone* fz = hash_of(tb)->fn_zones[0];
    if (!fz)
        return;
    fib_info* fi = nullptr;
    fib_info* last_resort = nullptr;
    int last_idx = -1;
    int order = -1;
    for (fib_node* f = fz->fz_hash[0]; f; f = f->fn_next) {
        fib_info* next_fi = f->fn_info;
        if ((f->fn_state & FN_S_ZOMBIE) || f->fn_scope != res->scope || f->fn_type != RTN_UNICAST)
            continue;
        if (next_fi->fib_priority > res->fi->fib_priority)
            break;
        if (!next_fi->nh[0].nh_gw || next_fi->nh[0].nh_scope != RT_SCOPE_LINK)
            continue;
        f->fn_state |= FN_S_ACCESSED;
        if (!fi) {
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
            res->fi = fi;
            fn_hash_last_dflt = order;
            return;
        }
        fi = next_fi;
        order++;
    }
    if (order <= 0 || !fi) {
        fn_hash_last_dflt = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx)) {
        res->fi = fi;
        fn_hash_last_dflt = order;
        return;
    }
    if (last_idx >= 0 && last_resort)
        res->fi = last_resort;
    fn_hash_last_dflt = last_idx;
}

// Inserts a route; see the comment of the file for the order kept.
int fn_hash_insert(fib_table* tb, const route_msg* r, const fib_attrs& rta, const netlink_header* n, u32 req_port)
{
    fn_hash* table = hash_of(tb);
    int z = r->dst_len;
    if (z > 32)
        return -EINVAL;
    fn_zone* fz = table->fn_zones[z];
    if (!fz && !(fz = new_zone(table, z)))
        return -ENOBUFS;

    u32 key;
    if (!request_key(rta, fz, &key))
        return -EINVAL;
    u8 tos = r->tos;
    u16 flags = n ? n->flags : 0;

    int err;
    fib_info* fi = fib_create_info(r, rta, n, &err);
    if (!fi)
        return err;

    if constexpr (!config::install_build) {
        if (fz->fz_nent > (fz->fz_divisor << 2) && fz->fz_divisor < 1024 &&
            (z == 32 || (1 << z) > fz->fz_divisor))
            rehash_zone(fz);
    }

    fib_node** fp = fz_chain_p(key, fz);
    fib_node* f;
    fib_node** del_fp = nullptr;

    // Past all smaller keys, then past higher TOS of the same key.
    for (; (f = *fp) != nullptr; fp = &f->fn_next)
        if (!key_lt(f->fn_key, key))
            break;
    for (; (f = *fp) != nullptr && f->fn_key == key; fp = &f->fn_next)
        if (f->fn_tos <= tos)
            break;

    if (f && f->fn_key == key && f->fn_tos == tos && (f->fn_state & FN_S_ZOMBIE)) {
        // The place of a deleted route is reused.
        del_fp = fp;
        fp = &f->fn_next;
        f = *fp;
        goto create;
    }

    for (; (f = *fp) != nullptr && f->fn_key == key && f->fn_tos == tos; fp = &f->fn_next)
        if (f->fn_info->fib_priority >= fi->fib_priority)
            break;

    if (f && f->fn_key == key && f->fn_tos == tos && f->fn_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (flags & NETLINK_F_EXCL)
            goto out;
        if (flags & NETLINK_F_REPLACE) {
            del_fp = fp;
            fp = &f->fn_next;
            f = *fp;
            goto replace;
        }
        fib_node** ins_fp = fp;
        for (; (f = *fp) != nullptr && f->fn_key == key && f->fn_tos == tos &&
               f->fn_info->fib_priority == fi->fib_priority;
             fp = &f->fn_next) {
            if (f->fn_type == r->type && f->fn_scope == r->scope && f->fn_info == fi)
                goto out;
        }
        if (!(flags & NETLINK_F_APPEND))
            fp = ins_fp;
    }

create:
    err = -ENOENT;
    if (!(flags & NETLINK_F_CREATE))
        goto out;

replace: {
    err = -ENOBUFS;
    auto* new_f = static_cast<fib_node*>(kmalloc(sizeof(fib_node), GFP_KERNEL));
    if (!new_f)
        goto out;
    memset(new_f, 0, sizeof(*new_f));
    new_f->fn_key = key;
    new_f->fn_tos = tos;
    new_f->fn_type = r->type;
    new_f->fn_scope = r->scope;
    new_f->fn_info = fi;

    new_f->fn_next = *fp;
    __asm__ __volatile__("" ::: "memory");
    *fp = new_f;
    fz->fz_nent++;

    if (del_fp) {
        f = *del_fp;
        *del_fp = f->fn_next;
        synchronize_bh();
        if (!(f->fn_state & FN_S_ZOMBIE))
            rtmsg_fib(RTMSG_DEL_ROUTE, f->fn_key, z, tb->tb_id, f->fn_type, f->fn_scope, f->fn_tos, f->fn_info, n,
                      req_port);
        if (f->fn_state & FN_S_ACCESSED)
            rt_cache_flush(-1);
        free_node(f);
        fz->fz_nent--;
    } else {
        rt_cache_flush(-1);
    }
    rtmsg_fib(RTMSG_NEW_ROUTE, key, z, tb->tb_id, new_f->fn_type, new_f->fn_scope, tos, fi, n, req_port);
    return 0;
}

out:
    fib_release_info(fi);
    return err;
}

int fn_hash_delete(fib_table* tb, const route_msg* r, const fib_attrs& rta, const netlink_header* n, u32 req_port)
{
    fn_hash* table = hash_of(tb);
    int z = r->dst_len;
    if (z > 32)
        return -EINVAL;
    fn_zone* fz = table->fn_zones[z];
    if (!fz)
        return -ESRCH;
    u32 key;
    if (!request_key(rta, fz, &key))
        return -EINVAL;

    fib_node** fp = fz_chain_p(key, fz);
    fib_node* f;
    for (; (f = *fp) != nullptr; fp = &f->fn_next) {
        if (f->fn_key == key)
            break;
        if (key_lt(key, f->fn_key))
            return -ESRCH;
    }
    for (; (f = *fp) != nullptr && f->fn_key == key; fp = &f->fn_next)
        if (f->fn_tos == r->tos)
            break;

    fib_node** del_fp = nullptr;
    int matched = 0;
    for (; (f = *fp) != nullptr && f->fn_key == key && f->fn_tos == r->tos; fp = &f->fn_next) {
        if (f->fn_state & FN_S_ZOMBIE)
            return -ESRCH;
        matched++;
        if (!del_fp && (!r->type || f->fn_type == r->type) &&
            (r->scope == RT_SCOPE_NOWHERE || f->fn_scope == r->scope) &&
            (!r->protocol || f->fn_info->fib_protocol == r->protocol)) {
            int m = fib_nh_match(r, n, rta, f->fn_info);
            if (m < 0)
                return m;
            if (m == 0)
                del_fp = fp;
        }
    }
    if (!del_fp)
        return -ESRCH;

    f = *del_fp;
    rtmsg_fib(RTMSG_DEL_ROUTE, f->fn_key, z, tb->tb_id, f->fn_type, f->fn_scope, f->fn_tos, f->fn_info, n, req_port);
    if (matched == 1) {
        // The last route of this key and TOS stays linked as a zombie.
        f->fn_state |= FN_S_ZOMBIE;
        if (f->fn_state & FN_S_ACCESSED) {
            f->fn_state &= ~FN_S_ACCESSED;
            rt_cache_flush(-1);
        }
        if (++fib_hash_zombies > FIB_ZOMBIE_FLUSH)
            fib_flush();
        return 0;
    }
    *del_fp = f->fn_next;
    synchronize_bh();
    if (f->fn_state & FN_S_ACCESSED)
        rt_cache_flush(-1);
    free_node(f);
    fz->fz_nent--;
    return 0;
}

int fn_hash_flush(fib_table* tb)
{
    int found = 0;
    fib_hash_zombies = 0;
    for (fn_zone* fz = hash_of(tb)->fn_zone_list; fz; fz = fz->fz_next) {
        for (int i = fz->fz_divisor - 1; i >= 0; i--) {
            fib_node** fp = &fz->fz_hash[i];
            fib_node* f;
            while ((f = *fp) != nullptr) {
                if ((f->fn_state & FN_S_ZOMBIE) || (f->fn_info->fib_flags & RTNH_F_DEAD)) {
                    *fp = f->fn_next;
                    synchronize_bh();
                    free_node(f);
                    fz->fz_nent--;
                    found++;
                    continue;
                }
                fp = &f->fn_next;
            }
        }
    }
    return found;
}

int fn_hash_dump(fib_table* tb, sk_buff* skb, nl_dump_state* cb)
{
    // Position: zone, bucket, node within the bucket (args[1..3]).
    fn_hash* table = hash_of(tb);
    int z_skip = int(cb->args[1]);
    int z = 0;
    for (fn_zone* fz = table->fn_zone_list; fz; fz = fz->fz_next, z++) {
        if (z < z_skip)
            continue;
        if (z > z_skip)
            cb->args[2] = cb->args[3] = 0;
        for (int h = 0; h < fz->fz_divisor; h++) {
            if (h < cb->args[2])
                continue;
            if (h > cb->args[2])
                cb->args[3] = 0;
            int i = 0;
            for (fib_node* f = fz->fz_hash[h]; f; f = f->fn_next, i++) {
                if (i < cb->args[3] || (f->fn_state & FN_S_ZOMBIE))
                    continue;
                const netlink_header* req = cb->nlh;
                if (fib_dump_info(skb, req ? req->port_id : 0, req ? req->seq : 0, RTMSG_NEW_ROUTE, tb->tb_id,
                                  f->fn_type, f->fn_scope, &f->fn_key, fz->fz_order, f->fn_tos, f->fn_info) < 0) {
                    cb->args[1] = z;
                    cb->args[2] = h;
                    cb->args[3] = i;
                    return -1;
                }
            }
            cb->args[3] = 0;
        }
        cb->args[2] = 0;
    }
    cb->args[1] = z;
    return int(skb->len);
}

// The flags a /proc/net/route line shows.
unsigned flag_trans(const fib_node* f, u32 mask)
{
    unsigned flags = 0;
    if (f->fn_type == RTN_UNREACHABLE || f->fn_type == RTN_PROHIBIT)
        flags = 0x200;
    if (f->fn_info && f->fn_info->nh[0].nh_gw)
        flags |= 2;  // gateway
    if (mask == 0xFFFFFFFF)
        flags |= 4;  // host
    if (!(f->fn_state & FN_S_ZOMBIE))
        flags |= 1;  // up
    return flags;
}

// One line of /proc/net/route: 127 characters and a newline.
void node_get_info(char* buf, const fib_node* f, u32 mask)
{
    char line[160];
    const fib_info* fi = f->fn_info;
    unsigned flags = flag_trans(f, mask);
    if (fi) {
        const netdevice* dev = fi->nh[0].nh_dev;
        sprintf(line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", dev ? dev->name : "*", f->fn_key,
                fi->nh[0].nh_gw, flags, 0, 0, int(fi->fib_priority), mask, int(fi->fib_metrics[RTAX_MTU - 1]),
                fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1]);
    } else {
        sprintf(line, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", f->fn_key, 0, flags, 0, 0, 0, mask, 0, 0,
                0);
    }
    sprintf(buf, "%-127s\n", line);
}

int fn_hash_get_info(fib_table* tb, char* buf, int first, int count)
{
    int pos = 0;
    int n = 0;
    for (fn_zone* fz = hash_of(tb)->fn_zone_list; fz; fz = fz->fz_next) {
        if (!fz->fz_nent)
            continue;
        if (pos + fz->fz_nent <= first) {
            pos += fz->fz_nent;
            continue;
        }
        for (int i = 0; i < fz->fz_divisor; i++) {
            for (fib_node* f = fz->fz_hash[i]; f; f = f->fn_next) {
                if (++pos <= first)
                    continue;
                node_get_info(buf, f, fz->fz_mask);
                buf += 128;
                if (++n >= count)
                    return n;
            }
        }
    }
    return n;
}

}  // namespace

bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx)
{
    int state = NUD_NONE;
    start_bh_atomic();
    neighbour* n = __neigh_lookup(&arp_tbl, &fi->nh[0].nh_gw, fi->nh[0].nh_dev, 0);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    end_bh_atomic();
    if (state == NUD_REACHABLE)
        return false;
    if ((state & NUD_VALID) && order != fn_hash_last_dflt)
        return false;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > fn_hash_last_dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

fib_table* fib_hash_init(int id)
{
    auto* tb = static_cast<fib_table*>(kmalloc(sizeof(fib_table) + sizeof(fn_hash), GFP_KERNEL));
    if (!tb)
        return nullptr;
    memset(tb, 0, sizeof(fib_table) + sizeof(fn_hash));
    tb->tb_id = u8(id);
    tb->tb_lookup = fn_hash_lookup;
    tb->tb_insert = fn_hash_insert;
    tb->tb_delete = fn_hash_delete;
    tb->tb_flush = fn_hash_flush;
    tb->tb_select_default = fn_hash_select_default;
    tb->tb_dump = fn_hash_dump;
    tb->tb_get_info = fn_hash_get_info;
    tb->tb_data = tb + 1;
    return tb;
}
