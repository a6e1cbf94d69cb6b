// Disk quotas: the cache of quota entries, the quota files, charging and
// releasing, ownership changes, quota on and off and the quotactl call.
// The limit rules themselves are in fs/dquot_limits.cpp.
//
// Locking: everything under the big kernel lock (k). Sleeping points drop
// it: an entry's lock bit DQ_LOCKED with dq_wait serialises the reads,
// writes and updates of one entry; dquot_updating with update_wait keeps
// lookups in a bucket from returning while another task still makes an
// entry that may have the same key. Per mount, dqio_sem serialises quota
// file I/O and dqoff_sem quota on and off. Several entries are held locked
// at once only by charging (user entry, then group entry) and by transfer
// (the user pair, then the group pair; within a pair the lower address
// first), so locks are always taken user before group.
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/list.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/quota.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <vemox/sys.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

int nr_dquots[2];   // made, free (nr_free_dquots)
int max_dquots = 1024;

namespace {

int& nr_free_dquots = nr_dquots[1];

kmem_cache* dquot_cachep;
dquot* dquot_hash[NR_DQHASH];
int dquot_updating[NR_DQHASH];
waitqueue* update_wait;
dquot* inuse_list;
list_head free_dquots = LIST_HEAD_INIT(free_dquots);
waitqueue* dquot_wait;
dqstats quota_stats;

const char* const quotatypes[] = {"user", "group", "undefined"};

constexpr long MAX_DQ_TIME = 604800;   // grace periods when the file has none
constexpr long MAX_IQ_TIME = 604800;

bool is_enabled(vfsmnt* m, short type)
{
    return m && (m->mnt_dquot.flags & (1u << type));
}

bool sb_has_quota_enabled(super_block* sb, short type)
{
    return is_enabled(lookup_vfsmnt(sb->s_dev), type);
}

file* quota_file(dquot* dq)
{
    return dq->dq_mnt ? dq->dq_mnt->mnt_dquot.files[dq->dq_type] : nullptr;
}

// ---- the hash, the lists --------------------------------------------------

void insert_dquot_hash(dquot* dq)
{
    dquot** h = &dquot_hash[dquot_hashfn(dq->dq_dev, dq->dq_id, dq->dq_type)];
    if ((dq->dq_hash_next = *h) != nullptr)
        (*h)->dq_hash_pprev = &dq->dq_hash_next;
    *h = dq;
    dq->dq_hash_pprev = h;
}

void unhash_dquot(dquot* dq)
{
    if (dq->dq_hash_pprev) {
        if (dq->dq_hash_next)
            dq->dq_hash_next->dq_hash_pprev = dq->dq_hash_pprev;
        *dq->dq_hash_pprev = dq->dq_hash_next;
        dq->dq_hash_pprev = nullptr;
    }
}

dquot* find_dquot(unsigned int hashent, kdev_t dev, unsigned int id, short type)
{
    for (dquot* dq = dquot_hash[hashent]; dq; dq = dq->dq_hash_next)
        if (dq->dq_dev == dev && dq->dq_id == id && dq->dq_type == type)
            return dq;
    return nullptr;
}

bool on_free_list(dquot* dq) { return dq->dq_free.next != &dq->dq_free; }

void put_dquot_last(dquot* dq)
{
    list_add_tail(&dq->dq_free, &free_dquots);
    nr_free_dquots++;
}

void remove_free_dquot(dquot* dq)
{
    if (!on_free_list(dq)) {
        printk("remove_free_dquot: dquot not on the free list??\n");
        return;
    }
    list_del_init(&dq->dq_free);
    nr_free_dquots--;
}

void put_inuse(dquot* dq)
{
    if ((dq->dq_next = inuse_list) != nullptr)
        inuse_list->dq_pprev = &dq->dq_next;
    inuse_list = dq;
    dq->dq_pprev = &inuse_list;
}

// ---- the entry lock --------------------------------------------------------

void wait_on_dquot(dquot* dq)
{
    while (dq->dq_flags & DQ_LOCKED)
        sleep_on(&dq->dq_wait);
}

void lock_dquot(dquot* dq)
{
    wait_on_dquot(dq);
    dq->dq_flags |= DQ_LOCKED;
}

void unlock_dquot(dquot* dq)
{
    dq->dq_flags &= ~DQ_LOCKED;
    wake_up(&dq->dq_wait);
}

// ---- quota file I/O --------------------------------------------------------

// Runs the quota file's read or write for the entry's record with the
// kernel's address limit (the record is kernel memory).
ssize_t dquot_io(dquot* dq, file* f, bool write)
{
    s64 offset = s64(u32(dq->dq_id * sizeof(dqblk)));
    unsigned long fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    ssize_t n = write ? f->f_op->write(f, reinterpret_cast<const char*>(&dq->dq_dqb), sizeof(dqblk), &offset)
                      : f->f_op->read(f, reinterpret_cast<char*>(&dq->dq_dqb), sizeof(dqblk), &offset);
    set_fs(fs);
    return n;
}

void write_dquot(dquot* dq)
{
    lock_dquot(dq);
    if (!dq->dq_mnt) {
        unlock_dquot(dq);
        return;
    }
    semaphore* sem = &dq->dq_mnt->mnt_dquot.dqio_sem;
    down(sem);
    dq->dq_flags &= ~DQ_MOD;
    file* f = quota_file(dq);
    ssize_t n = f ? dquot_io(dq, f, true) : 0;
    if (n != ssize_t(sizeof(dqblk)))
        printk(KERN_WARNING "VFS: dquota write failed on dev %s\n", kdevname(dq->dq_dev));
    up(sem);
    unlock_dquot(dq);
    quota_stats.writes++;
}

void read_dquot(dquot* dq)
{
    file* f = quota_file(dq);
    if (!f)
        return;
    lock_dquot(dq);
    if (dq->dq_mnt) {
        semaphore* sem = &dq->dq_mnt->mnt_dquot.dqio_sem;
        down(sem);
        // A record past the end of the file reads as nothing: zeros.
        dquot_io(dq, f, false);
        up(sem);
    }
    dqblk& b = dq->dq_dqb;
    if (!b.dqb_bhardlimit && !b.dqb_bsoftlimit && !b.dqb_ihardlimit && !b.dqb_isoftlimit)
        dq->dq_flags |= DQ_FAKE;
    quota_stats.reads++;
    unlock_dquot(dq);
}

void clear_dquot(dquot* dq)
{
    unhash_dquot(dq);
    dq->dq_mnt = nullptr;
    dq->dq_flags = 0;
    dq->dq_referenced = 0;
    memset(&dq->dq_dqb, 0, sizeof(dq->dq_dqb));
}

void invalidate_dquots(kdev_t dev, short type)
{
restart:
    for (dquot* dq = inuse_list; dq; dq = dq->dq_next) {
        if (dq->dq_dev != dev || dq->dq_type != type || !dq->dq_mnt)
            continue;
        if (dq->dq_flags & DQ_LOCKED) {
            wait_on_dquot(dq);
            // It may have changed while we slept.
            if (dq->dq_dev != dev || dq->dq_type != type || !dq->dq_mnt)
                goto restart;
        }
        if (dq->dq_flags & DQ_MOD) {
            write_dquot(dq);
            goto restart;
        }
        clear_dquot(dq);
        goto restart;
    }
}

// ---- getting and putting entries -------------------------------------------

dquot* dqduplicate(dquot* dq);

void grow_dquots()
{
    for (int cnt = 32; cnt > 0 && nr_dquots[0] < max_dquots; cnt--) {
        dquot* dq = static_cast<dquot*>(kmem_cache_alloc(dquot_cachep, GFP_KERNEL));
        if (!dq)
            return;
        memset(dq, 0, sizeof(*dq));
        init_waitqueue(&dq->dq_wait);
        INIT_LIST_HEAD(&dq->dq_free);
        put_inuse(dq);
        list_add(&dq->dq_free, &free_dquots);
        nr_free_dquots++;
        nr_dquots[0]++;
    }
}

int free_list_scan_limit(int big, int shift)
{
    return nr_free_dquots > big ? nr_free_dquots >> shift : 32;
}

dquot* find_best_candidate_weighted()
{
    dquot* best = nullptr;
    unsigned int best_weight = 0xFFFFFFFF;
    int limit = free_list_scan_limit(128, 2);
    for (list_head* t = free_dquots.next; t != &free_dquots && --limit; t = t->next) {
        dquot* dq = list_entry(t, dquot, dq_free);
        if (dq->dq_flags & (DQ_LOCKED | DQ_MOD))
            continue;
        if (dq->dq_referenced < best_weight) {
            best = dq;
            best_weight = dq->dq_referenced;
        }
    }
    return best;
}

dquot* find_unreferenced()
{
    int limit = free_list_scan_limit(1024, 5);
    for (list_head* t = free_dquots.next; t != &free_dquots && --limit; t = t->next) {
        dquot* dq = list_entry(t, dquot, dq_free);
        if (!dq->dq_referenced)
            return dq;
    }
    return nullptr;
}

dquot* get_empty_dquot()
{
    for (;;) {
        dquot* dq = find_unreferenced();
        if (!dq && nr_dquots[0] < max_dquots) {
            int before = nr_dquots[0];
            grow_dquots();
            if (nr_dquots[0] != before)
                continue;
        }
        if (!dq)
            dq = find_best_candidate_weighted();
        if (dq) {
            if (dq->dq_flags & DQ_LOCKED)
                printk(KERN_ERR "VFS: Locked dquot on the free list\n");
            if (dq->dq_count != 0)
                printk(KERN_ERR "VFS: free dquot count=%d\n", dq->dq_count);
            remove_free_dquot(dq);
            dq->dq_count = 1;
            clear_dquot(dq);
            return dq;
        }
        if (prune_dcache(0, 128)) {
            free_inode_memory(10);
            continue;
        }
        printk(KERN_WARNING "VFS: No free dquots, waiting for one to be released\n");
        sleep_on(&dquot_wait);
    }
}

}  // namespace

void dqput(dquot* dq)
{
    if (!dq)
        return;
    if (!dq->dq_count) {
        printk("VFS: dqput: trying to free free dquot\n");
        printk("VFS: device %s, dquot of %s %d\n", kdevname(dq->dq_dev), quotatypes[dq->dq_type], dq->dq_id);
        return;
    }
    if (dq->dq_mnt)
        quota_stats.drops++;
    for (;;) {
        wait_on_dquot(dq);
        if (!dq->dq_mnt)
            break;
        if (dq->dq_count > 1) {
            dq->dq_count--;
            return;
        }
        if (!(dq->dq_flags & DQ_MOD))
            break;
        write_dquot(dq);   // sleeps: test everything again
    }
    if (on_free_list(dq)) {
        printk("dqput: dquot already on free list??\n");
        dq->dq_count--;
        return;
    }
    if (--dq->dq_count != 0)
        return;   // an invalidated entry others still hold
    if (dq->dq_flags & DQ_LOCKED) {
        printk(KERN_ERR "VFS: Locked quota to be put on the free list.\n");
        dq->dq_flags &= ~DQ_LOCKED;
    }
    dq->dq_flags &= ~DQ_MOD;
    // It stays hashed: a later lookup of the same key takes it back.
    put_dquot_last(dq);
    wake_up(&dquot_wait);
}

dquot* dqget(kdev_t dev, unsigned int id, short type)
{
    unsigned int hashent = dquot_hashfn(dev, id, type);
    vfsmnt* m = lookup_vfsmnt(dev);
    if (!is_enabled(m, type))
        return nullptr;
    dquot* empty = nullptr;
    dquot* dq;
    for (;;) {
        dq = find_dquot(hashent, dev, id, type);
        if (dq)
            break;
        if (!empty) {
            dquot_updating[hashent]++;
            empty = get_empty_dquot();
            if (!--dquot_updating[hashent])
                wake_up(&update_wait);
            continue;
        }
        dq = empty;
        empty = nullptr;
        dq->dq_id = id;
        dq->dq_type = type;
        dq->dq_dev = dev;
        dq->dq_mnt = m;
        insert_dquot_hash(dq);
        read_dquot(dq);
        goto have_it;
    }
    if (!dq->dq_count++) {
        remove_free_dquot(dq);
    } else {
        quota_stats.cache_hits++;
    }
    wait_on_dquot(dq);
    if (empty)
        dqput(empty);
have_it:
    while (dquot_updating[hashent])
        sleep_on(&update_wait);
    if (!dq->dq_mnt) {
        dqput(dq);
        return nullptr;
    }
    dq->dq_referenced++;
    quota_stats.lookups++;
    return dq;
}

namespace {

dquot* dqduplicate(dquot* dq)
{
    if (!dq || !dq->dq_mnt)
        return nullptr;
    dq->dq_count++;
    wait_on_dquot(dq);
    if (!dq->dq_mnt) {
        dq->dq_count--;
        return nullptr;
    }
    dq->dq_referenced++;
    quota_stats.lookups++;
    return dq;
}

// Clears the inode's pointers of type on every inode of dev's super block.
void reset_dquot_ptrs(kdev_t dev, short type)
{
    super_block* sb = get_super(dev);
    if (!sb || !sb->dq_op)
        return;
    list_head* lists[2] = {&inode_in_use, &sb->s_dirty};
    bool again[2] = {true, true};
    spin_lock(&inode_lock);
    while (again[0] || again[1]) {
        for (int l = 0; l < 2; l++) {
            if (!again[l])
                continue;
            again[l] = false;
        restart:
            for (list_head* act = lists[l]->next; act != lists[l]; act = act->next) {
                inode* i = list_entry(act, inode, i_list);
                if (i->i_sb != sb || !(i->i_flags & S_QUOTA) || !i->i_dquot[type])
                    continue;
                dquot* dq = i->i_dquot[type];
                i->i_dquot[type] = nullptr;
                if (!i->i_dquot[USRQUOTA] && !i->i_dquot[GRPQUOTA])
                    i->i_flags &= ~S_QUOTA;
                if ((dq->dq_flags & DQ_LOCKED) || dq->dq_count == 1) {
                    // Its release may sleep: not under the spin lock. The
                    // lists may change meanwhile.
                    spin_unlock(&inode_lock);
                    dqput(dq);
                    spin_lock(&inode_lock);
                    again[1 - l] = true;
                    goto restart;
                }
                dqput(dq);
            }
        }
    }
    spin_unlock(&inode_lock);
}

// Inodes open for writing when quotas come on get their entries.
void add_dquot_ref(kdev_t dev, short type)
{
    super_block* sb = get_super(dev);
    if (!sb || !sb->dq_op)
        return;
restart:
    for (file* f = inuse_filps; f; f = f->f_next) {
        if (!f->f_dentry || !(f->f_mode & FMODE_WRITE))
            continue;
        inode* i = f->f_dentry->d_inode;
        if (!i || i->i_sb != sb)
            continue;
        if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode) && !S_ISLNK(i->i_mode))
            continue;
        vfsmnt* m = lookup_vfsmnt(dev);
        if (m && (m->mnt_dquot.files[0] == f || m->mnt_dquot.files[1] == f))
            continue;
        bool needs = type == -1 ? (!i->i_dquot[0] || !i->i_dquot[1]) : !i->i_dquot[type];
        if (!needs)
            continue;
        sb->dq_op->initialize(i, type);
        i->i_flags |= S_QUOTA;
        goto restart;   // initialise may sleep: the list may have changed
    }
}

bool is_quotafile(inode* i)
{
    vfsmnt* m = lookup_vfsmnt(i->i_dev);
    if (!m)
        return false;
    for (int t = 0; t < MAXQUOTAS; t++) {
        file* f = m->mnt_dquot.files[t];
        if (f && f->f_dentry->d_inode == i)
            return true;
    }
    return false;
}

tty_struct* current_tty() { return current->tty; }

// ---- the slots of dquot_operations ---------------------------------------

void dquot_initialize(inode* i, short type)
{
    if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode) && !S_ISLNK(i->i_mode))
        return;
    if (is_quotafile(i))
        return;
    for (short cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        if (!sb_has_quota_enabled(i->i_sb, cnt) || i->i_dquot[cnt])
            continue;
        unsigned int id = cnt == USRQUOTA ? i->i_uid : i->i_gid;
        dquot* dq = dqget(i->i_dev, id, cnt);
        if (i->i_dquot[cnt]) {   // filled while we slept
            dqput(dq);
            continue;
        }
        i->i_dquot[cnt] = dq;
        i->i_flags |= S_QUOTA;
    }
}

void dquot_drop(inode* i)
{
    i->i_flags &= ~S_QUOTA;
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        dquot* dq = i->i_dquot[cnt];
        if (!dq)
            continue;
        i->i_dquot[cnt] = nullptr;
        dqput(dq);
    }
}

void release_entries(dquot* dq[MAXQUOTAS])
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (dq[cnt]) {
            unlock_dquot(dq[cnt]);
            dqput(dq[cnt]);
        }
    }
}

// Charges number blocks (or inodes) to the inode's entries: both entries
// stay locked, user before group, until both have passed.
int dquot_alloc(const inode* i, unsigned long number, uid_t initiator, char warn, bool inodes)
{
    dquot* dq[MAXQUOTAS] = {};
    for (short cnt = 0; cnt < MAXQUOTAS; cnt++) {
        dq[cnt] = dqduplicate(i->i_dquot[cnt]);
        if (!dq[cnt])
            continue;
        lock_dquot(dq[cnt]);
        int refused = inodes ? check_idq(dq[cnt], cnt, number, initiator, current_tty())
                             : check_bdq(dq[cnt], cnt, number, initiator, current_tty(), warn);
        if (refused) {
            // The refused entry first, then those taken before it.
            for (int k = cnt; k >= 0; k--)
                if (dq[k]) {
                    unlock_dquot(dq[k]);
                    dqput(dq[k]);
                }
            return 1;
        }
    }
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (dq[cnt]) {
            (inodes ? dq[cnt]->dq_dqb.dqb_curinodes : dq[cnt]->dq_dqb.dqb_curblocks) += unsigned(number);
            dq[cnt]->dq_flags |= DQ_MOD;
        }
    }
    release_entries(dq);
    return 0;
}

int dquot_alloc_block(const inode* i, unsigned long number, uid_t initiator, char warn)
{
    return dquot_alloc(i, number, initiator, warn, false);
}

int dquot_alloc_inode(const inode* i, unsigned long number, uid_t initiator)
{
    return dquot_alloc(i, number, initiator, 0, true);
}

// Lowers a count, never below 0.
unsigned int decr(unsigned int cur, unsigned long number)
{
    return cur > number ? cur - unsigned(number) : 0;
}

void decr_blocks(dquot* dq, unsigned long number)
{
    dqblk& b = dq->dq_dqb;
    b.dqb_curblocks = decr(b.dqb_curblocks, number);
    if (b.dqb_curblocks < b.dqb_bsoftlimit)
        b.dqb_btime = 0;
    dq->dq_flags &= ~DQ_BLKS;
    dq->dq_flags |= DQ_MOD;
}

void decr_inodes(dquot* dq, unsigned long number)
{
    dqblk& b = dq->dq_dqb;
    b.dqb_curinodes = decr(b.dqb_curinodes, number);
    if (b.dqb_curinodes < b.dqb_isoftlimit)
        b.dqb_itime = 0;
    dq->dq_flags &= ~DQ_INODES;
    dq->dq_flags |= DQ_MOD;
}

void dquot_free(const inode* i, unsigned long number, void (*decr_count)(dquot*, unsigned long))
{
    for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
        dquot* dq = dqduplicate(i->i_dquot[cnt]);
        if (!dq)
            continue;
        wait_on_dquot(dq);
        decr_count(dq, number);
        dqput(dq);
    }
}

void dquot_free_block(const inode* i, unsigned long number) { dquot_free(i, number, decr_blocks); }
void dquot_free_inode(const inode* i, unsigned long number) { dquot_free(i, number, decr_inodes); }

int dquot_transfer(dentry* d, inode_attr* attr, uid_t initiator)
{
    inode* i = d->d_inode;
    if (!i)
        return -ENOENT;
    unsigned long blocks = i->i_blksize ? i->i_blocks >> 1 : isize_to_blocks(i->i_size, 1024);
    dquot* from[MAXQUOTAS] = {};
    dquot* to[MAXQUOTAS] = {};
    int error = -EDQUOT;
    short cnt;
    for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
        unsigned int old_id = cnt == USRQUOTA ? i->i_uid : i->i_gid;
        unsigned int new_id = cnt == USRQUOTA ? attr->ia_uid : attr->ia_gid;
        if (!sb_has_quota_enabled(i->i_sb, cnt) || old_id == new_id)
            continue;
        from[cnt] = dqget(i->i_dev, old_id, cnt);
        to[cnt] = dqget(i->i_dev, new_id, cnt);
        if (!from[cnt] || !to[cnt]) {
            dqput(from[cnt]);
            dqput(to[cnt]);
            from[cnt] = to[cnt] = nullptr;
            continue;
        }
        dquot* first = from[cnt] < to[cnt] ? from[cnt] : to[cnt];
        dquot* second = first == from[cnt] ? to[cnt] : from[cnt];
        lock_dquot(first);
        if (second != first)
            lock_dquot(second);
        if (!from[cnt]->dq_mnt || !to[cnt]->dq_mnt ||
            check_idq(to[cnt], cnt, 1, initiator, current_tty()) ||
            check_bdq(to[cnt], cnt, blocks, initiator, current_tty(), 0))
            goto put_all;
    }
    error = notify_change(d, attr);
    if (error)
        goto put_all;
    for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (!from[cnt])
            continue;
        dquot* f = from[cnt];
        dquot* t = to[cnt];
        decr_inodes(f, 1);
        decr_blocks(f, blocks);
        t->dq_dqb.dqb_curinodes++;
        t->dq_dqb.dqb_curblocks += unsigned(blocks);
        t->dq_flags |= DQ_MOD;
        if (f != t)
            unlock_dquot(f);
        if (i->i_dquot[cnt]) {
            // The reference taken above passes to the inode.
            dquot* old = i->i_dquot[cnt];
            i->i_dquot[cnt] = t;
            unlock_dquot(t);
            dqput(old);
        } else {
            unlock_dquot(t);
            dqput(t);
        }
        dqput(f);
    }
    return 0;
put_all:
    // Every type taken so far, the one that failed included.
    for (short k = 0; k < MAXQUOTAS && k <= cnt; k++) {
        if (!from[k])
            continue;
        unlock_dquot(from[k]);
        if (to[k] != from[k])
            unlock_dquot(to[k]);
        dqput(from[k]);
        dqput(to[k]);
    }
    return error;
}

// ---- quotactl's actions ------------------------------------------------------

int set_dqblk(kdev_t dev, unsigned int id, short type, int flags, dqblk* addr)
{
    if (!addr)
        return -EFAULT;
    dqblk b;
    if (flags & 1) {
        if (copy_from_user(&b, addr, sizeof(b)))
            return -EFAULT;
    } else {
        b = *addr;
    }
    dquot* dq = dqget(dev, id, type);
    if (!dq)
        return 0;
    lock_dquot(dq);
    dqblk& cur = dq->dq_dqb;
    if (id > 0 && (flags & (2 | 8))) {
        cur.dqb_ihardlimit = b.dqb_ihardlimit;
        cur.dqb_bhardlimit = b.dqb_bhardlimit;
        cur.dqb_isoftlimit = b.dqb_isoftlimit;
        cur.dqb_bsoftlimit = b.dqb_bsoftlimit;
    }
    if (flags & (2 | 4)) {
        vfsmnt* m = dq->dq_mnt;
        long now = xtime.tv_sec;
        if (cur.dqb_isoftlimit && cur.dqb_curinodes < cur.dqb_isoftlimit &&
            b.dqb_curinodes >= cur.dqb_isoftlimit)
            cur.dqb_itime = unsigned(now + m->mnt_dquot.inode_expire[type]);
        cur.dqb_curinodes = b.dqb_curinodes;
        if (cur.dqb_curinodes < cur.dqb_isoftlimit)
            dq->dq_flags &= ~DQ_INODES;
        if (cur.dqb_bsoftlimit && cur.dqb_curblocks < cur.dqb_bsoftlimit &&
            b.dqb_curblocks >= cur.dqb_bsoftlimit)
            cur.dqb_btime = unsigned(now + m->mnt_dquot.block_expire[type]);
        cur.dqb_curblocks = b.dqb_curblocks;
        if (cur.dqb_curblocks < cur.dqb_bsoftlimit)
            dq->dq_flags &= ~DQ_BLKS;
    }
    if (id == 0) {
        cur.dqb_btime = b.dqb_btime;
        cur.dqb_itime = b.dqb_itime;
        dq->dq_mnt->mnt_dquot.block_expire[type] = long(b.dqb_btime);
        dq->dq_mnt->mnt_dquot.inode_expire[type] = long(b.dqb_itime);
    }
    if (!b.dqb_bhardlimit && !b.dqb_bsoftlimit && !b.dqb_ihardlimit && !b.dqb_isoftlimit)
        dq->dq_flags |= DQ_FAKE;
    else
        dq->dq_flags &= ~DQ_FAKE;
    dq->dq_flags |= DQ_MOD;
    unlock_dquot(dq);
    dqput(dq);
    return 0;
}

int get_quota(kdev_t dev, unsigned int id, short type, dqblk* addr)
{
    if (!is_enabled(lookup_vfsmnt(dev), type))
        return -ESRCH;
    dquot* dq = dqget(dev, id, type);
    if (!dq)
        return -ESRCH;
    lock_dquot(dq);
    int error = -EFAULT;
    if (addr && !copy_to_user(addr, &dq->dq_dqb, sizeof(dqblk)))
        error = 0;
    unlock_dquot(dq);
    dqput(dq);
    return error;
}

int get_stats(void* addr)
{
    quota_stats.allocated_dquots = unsigned(nr_dquots[0]);
    quota_stats.free_dquots = unsigned(nr_free_dquots);
    return copy_to_user(addr, &quota_stats, sizeof(quota_stats)) ? -EFAULT : 0;
}

int quota_root_squash(kdev_t dev, short type, int* addr)
{
    vfsmnt* m = lookup_vfsmnt(dev);
    if (!m)
        return -ENODEV;
    int v;
    if (copy_from_user(&v, addr, sizeof(v)))
        return -EFAULT;
    m->mnt_dquot.rsquash[type] = static_cast<unsigned char>(v);
    return 0;
}

int quota_on(kdev_t dev, short type, const char* path)
{
    vfsmnt* m = lookup_vfsmnt(dev);
    if (!m)
        return -ENODEV;
    if (is_enabled(m, type))
        return -EBUSY;
    dqop_options* dqopt = &m->mnt_dquot;
    down(&dqopt->dqoff_sem);
    int error;
    file* f;
    inode* i;
    f = filp_open_user(path, O_RDWR, 0600);
    error = PTR_ERR(f);
    if (IS_ERR(f))
        goto out;
    error = -EIO;
    if (!f->f_op || (!f->f_op->read && !f->f_op->write))
        goto out_f;
    i = f->f_dentry->d_inode;
    error = -EACCES;
    if (!S_ISREG(i->i_mode))
        goto out_f;
    error = -EINVAL;
    if (i->i_size == 0 || (i->i_size % sizeof(dqblk)) != 0)
        goto out_f;
    dquot_drop(i);   // a quota file is never charged
    dqopt->flags |= 1u << type;
    dqopt->files[type] = f;
    {
        dquot* dq = dqget(dev, 0, type);
        dqopt->inode_expire[type] = dq ? long(dq->dq_dqb.dqb_itime) : MAX_IQ_TIME;
        dqopt->block_expire[type] = dq ? long(dq->dq_dqb.dqb_btime) : MAX_DQ_TIME;
        dqput(dq);
    }
    {
        super_block* sb = get_super(dev);
        if (sb)
            sb->dq_op = &dquot_operations;
    }
    add_dquot_ref(dev, type);
    error = 0;
    goto out;
out_f:
    filp_close(f, nullptr);
out:
    up(&dqopt->dqoff_sem);
    return error;
}

}  // namespace

quota_operations dquot_operations = {
    dquot_initialize, dquot_drop, dquot_alloc_block, dquot_alloc_inode,
    dquot_free_block, dquot_free_inode, dquot_transfer,
};

int quota_off(kdev_t dev, short type)
{
    vfsmnt* m = lookup_vfsmnt(dev);
    if (!m || !m->mnt_sb)
        return 0;
    dqop_options* dqopt = &m->mnt_dquot;
    down(&dqopt->dqoff_sem);
    for (short cnt = 0; cnt < MAXQUOTAS; cnt++) {
        if (type != -1 && cnt != type)
            continue;
        if (!is_enabled(m, cnt))
            continue;
        dqopt->flags &= ~(1u << cnt);
        reset_dquot_ptrs(dev, cnt);
        invalidate_dquots(dev, cnt);
        down(&dqopt->dqio_sem);
        file* f = dqopt->files[cnt];
        dqopt->files[cnt] = nullptr;
        dqopt->inode_expire[cnt] = 0;
        dqopt->block_expire[cnt] = 0;
        up(&dqopt->dqio_sem);
        fput(f);
    }
    if (!(dqopt->flags & 3))
        m->mnt_sb->dq_op = nullptr;
    up(&dqopt->dqoff_sem);
    return 0;
}

int sync_dquots(kdev_t dev, short type)
{
restart:
    for (dquot* dq = inuse_list; dq; dq = dq->dq_next) {
        if (dev && dq->dq_dev != dev)
            continue;
        if (type != -1 && dq->dq_type != type)
            continue;
        if (!dq->dq_mnt || !(dq->dq_flags & (DQ_LOCKED | DQ_MOD)))
            continue;
        dq = dqduplicate(dq);
        if (!dq)
            goto restart;
        if (dq->dq_flags & DQ_MOD)
            write_dquot(dq);
        dqput(dq);
        goto restart;
    }
    quota_stats.syncs++;
    return 0;
}

extern "C" int sys_quotactl(int cmd, const char* special, int id, void* addr)
{
    int cmds = cmd >> SUBCMDSHIFT;
    short type = short(cmd & 0xFF);
    kdev_t dev = 0;
    int ret = -EINVAL;
    kernel_lock_guard k;
    if (unsigned(type) > 1 || (unsigned(id) & 0xFFFF0000))
        goto out;
    ret = -EPERM;
    switch (cmds) {
    case Q_SYNC:
    case Q_GETSTATS:
        break;
    case Q_GETQUOTA:
        if ((type == USRQUOTA && current->euid == uid_t(id)) || (type == GRPQUOTA && in_egroup_p(gid_t(id))))
            break;
        [[fallthrough]];
    default:
        if (!capable(CAP_SYS_RESOURCE))
            goto out;
    }
    if (special || (cmds != Q_SYNC && cmds != Q_GETSTATS)) {
        dentry* d = __namei(special, LOOKUP_FOLLOW);
        ret = PTR_ERR(d);
        if (IS_ERR(d))
            goto out;
        // The device the special file stands for, not the one holding it.
        dev = d->d_inode->i_rdev;
        unsigned mode = d->d_inode->i_mode;
        dput(d);
        ret = -ENOTBLK;
        if (!S_ISBLK(mode))
            goto out;
    }
    ret = -EINVAL;
    switch (cmds) {
    case Q_QUOTAON:
        ret = quota_on(dev, type, static_cast<const char*>(addr));
        break;
    case Q_QUOTAOFF:
        ret = quota_off(dev, type);
        break;
    case Q_GETQUOTA:
        ret = get_quota(dev, unsigned(id), type, static_cast<dqblk*>(addr));
        break;
    case Q_SETQUOTA:
    case Q_SETUSE:
    case Q_SETQLIM: {
        int flags = (cmds == Q_SETQUOTA ? 2 : cmds == Q_SETUSE ? 4 : 8) + 1;
        ret = -ESRCH;
        if (is_enabled(lookup_vfsmnt(dev), type))
            ret = set_dqblk(dev, unsigned(id), type, flags, static_cast<dqblk*>(addr));
        break;
    }
    case Q_SYNC:
        ret = sync_dquots(dev, type);
        break;
    case Q_GETSTATS:
        ret = get_stats(addr);
        break;
    case Q_RSQUASH:
        ret = quota_root_squash(dev, type, static_cast<int*>(addr));
        break;
    }
out:
    return ret;
}

void dquot_init_hash()
{
    printk(KERN_NOTICE "VFS: Diskquotas version %s initialized\n", "dquot_6.4.0");
    dquot_cachep = kmem_cache_create("dquot", sizeof(dquot), sizeof(unsigned long) * 4, SLAB_HWCACHE_ALIGN,
                                     nullptr, nullptr);
    if (!dquot_cachep)
        panic("Cannot create dquot SLAB cache\n");
    memset(dquot_hash, 0, sizeof(dquot_hash));
    memset(&quota_stats, 0, sizeof(quota_stats));
}
