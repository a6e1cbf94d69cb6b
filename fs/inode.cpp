// The inode cache: in-memory inodes found by (super block, number) through
// 256 buckets, each on one list (in use, unused, or its super block's dirty
// list), read and written through the super block's operations and carved
// from two-page blocks up to max_inodes.
//
// Locking: inode_lock guards the hash, the lists, the state bits, the counts
// and inodes_stat; it is released before every call into a file system and
// before sleeping. I_LOCK with i_wait is the per-inode sleeping lock.
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/random.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/spinlock.h>
#include <uapi/errno.h>
#include <vemox/export.h>

static constexpr int HASH_BITS = 8;
static constexpr int HASH_SIZE = 1 << HASH_BITS;
static constexpr int HASH_MASK = HASH_SIZE - 1;

list_head inode_in_use = LIST_HEAD_INIT(inode_in_use);
static list_head inode_unused = LIST_HEAD_INIT(inode_unused);
static list_head inode_hashtable[HASH_SIZE];

spinlock_t inode_lock = SPIN_LOCK_UNLOCKED;

inodes_stat_t inodes_stat;
extern "C" {
int max_inodes;
u32 inode_generation_count;
}
static unsigned long last_ino;
static unsigned long counter;  // of iunique
static int block;              // try_to_free_inodes is running
static waitqueue* wait_inode_freeing;

void truncate_inode_pages(inode*, foff_t);

static inline unsigned long hashfn(super_block* sb, unsigned long i_ino)
{
    unsigned long tmp = i_ino | reinterpret_cast<unsigned long>(sb);
    tmp = tmp + (tmp >> HASH_BITS) + (tmp >> HASH_BITS * 2);
    return tmp & HASH_MASK;
}

static void init_once(inode* i)
{
    memset(i, 0, sizeof(*i));
    init_waitqueue(&i->i_wait);
    INIT_LIST_HEAD(&i->i_hash);
    INIT_LIST_HEAD(&i->i_dentry);
    sema_init(&i->i_sem, 1);
    sema_init(&i->i_atomic_write, 1);
}

static inline void wait_on_inode_state(inode* i)
{
    if (i->i_state & I_LOCK)
        __wait_on_inode(i);
}

extern "C" void __wait_on_inode(inode* i)
{
    task_struct* tsk = current;
    waitqueue wait = {tsk, nullptr};
    add_wait_queue(&i->i_wait, &wait);
    for (;;) {
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        if (!(i->i_state & I_LOCK))
            break;
        schedule();
    }
    remove_wait_queue(&i->i_wait, &wait);
    tsk->state = TASK_RUNNING;
}

extern "C" void __mark_inode_dirty(inode* i)
{
    super_block* sb = i->i_sb;
    if (!sb)
        return;
    spin_lock(&inode_lock);
    if (!(i->i_state & I_DIRTY)) {
        i->i_state |= I_DIRTY;
        if (!list_empty(&i->i_hash)) {
            list_del(&i->i_list);
            list_add(&i->i_list, &sb->s_dirty);
        }
    }
    spin_unlock(&inode_lock);
}

// Writes one inode back. Caller holds inode_lock; it is dropped meanwhile.
static void sync_one(inode* i)
{
    if (i->i_state & I_LOCK) {
        spin_unlock(&inode_lock);
        __wait_on_inode(i);
        spin_lock(&inode_lock);
        return;
    }
    list_del(&i->i_list);
    list_add(&i->i_list, &inode_in_use);
    i->i_state ^= I_DIRTY | I_LOCK;  // clean and locked in one step
    spin_unlock(&inode_lock);
    if (i->i_sb && i->i_sb->s_op && i->i_sb->s_op->write_inode)
        i->i_sb->s_op->write_inode(i);
    spin_lock(&inode_lock);
    i->i_state &= ~I_LOCK;
    wake_up(&i->i_wait);
}

static void sync_list(list_head* head)
{
    list_head* tmp;
    while ((tmp = head->prev) != head)
        sync_one(list_entry(tmp, inode, i_list));
}

extern "C" void sync_inodes(kdev_t dev)
{
    spin_lock(&inode_lock);
    for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
        super_block* sb = list_entry(p, super_block, s_list);
        if (!sb->s_dev)
            continue;
        if (dev && sb->s_dev != dev)
            continue;
        sync_list(&sb->s_dirty);
        if (dev)
            break;
    }
    spin_unlock(&inode_lock);
}

static void sync_all_inodes()
{
    for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
        super_block* sb = list_entry(p, super_block, s_list);
        if (sb->s_dev)
            sync_list(&sb->s_dirty);
    }
}

extern "C" void write_inode_now(inode* i)
{
    if (!i->i_sb) {
        printk("write_inode_now: no super block\n");
        return;
    }
    spin_lock(&inode_lock);
    while (i->i_state & I_DIRTY)
        sync_one(i);
    spin_unlock(&inode_lock);
}

extern "C" void clear_inode(inode* i)
{
    if (i->i_nrpages)
        truncate_inode_pages(i, 0);
    wait_on_inode_state(i);
    if ((i->i_flags & S_QUOTA) && i->i_sb && i->i_sb->dq_op) {
        // The quota code's drop slot (slot 1) releases the inode's quota
        // references.
        typedef void (*drop_fn)(inode*);
        drop_fn drop = reinterpret_cast<drop_fn*>(i->i_sb->dq_op)[1];
        if (drop)
            drop(i);
    }
    if (i->i_sb && i->i_sb->s_op && i->i_sb->s_op->clear_inode)
        i->i_sb->s_op->clear_inode(i);
    i->i_state = 0;
}

// Takes the list's inodes back to the unused list. Caller holds inode_lock.
static void dispose_list(list_head* head)
{
    if (list_empty(head))
        return;
    int count = 0;
    spin_unlock(&inode_lock);
    for (list_head* tmp = head->next; tmp != head; tmp = tmp->next) {
        clear_inode(list_entry(tmp, inode, i_list));
        count++;
    }
    spin_lock(&inode_lock);
    list_splice(head, &inode_unused);
    INIT_LIST_HEAD(head);
    inodes_stat.nr_free_inodes += count;
}

static int invalidate_list(list_head* head, super_block* sb, list_head* dispose)
{
    int busy = 0;
    list_head* next = head->next;
    while (next != head) {
        list_head* tmp = next;
        next = next->next;
        inode* i = list_entry(tmp, inode, i_list);
        if (i->i_sb != sb)
            continue;
        if (!i->i_count) {
            list_del_init(&i->i_hash);
            list_del(&i->i_list);
            list_add(&i->i_list, dispose);
            i->i_state |= I_FREEING;
            continue;
        }
        busy = 1;
    }
    return busy;
}

extern "C" int invalidate_inodes(super_block* sb)
{
    list_head throw_away = LIST_HEAD_INIT(throw_away);
    spin_lock(&inode_lock);
    int busy = invalidate_list(&inode_in_use, sb, &throw_away);
    busy |= invalidate_list(&sb->s_dirty, sb, &throw_away);
    dispose_list(&throw_away);
    spin_unlock(&inode_lock);
    return busy;
}

// Moves unreferenced clean inodes to freeable. Caller holds inode_lock.
static int free_inodes_list(list_head* freeable)
{
    int found = 0;
    list_head* entry = inode_in_use.next;
    while (entry != &inode_in_use) {
        list_head* tmp = entry;
        entry = entry->next;
        inode* i = list_entry(tmp, inode, i_list);
        if (i->i_count || i->i_state)
            continue;
        list_del_init(&i->i_hash);
        list_del(tmp);
        list_add(tmp, freeable);
        i->i_state = I_FREEING;
        found++;
    }
    return found;
}

extern "C" int free_inode_memory(int)
{
    list_head throw_away = LIST_HEAD_INIT(throw_away);
    spin_lock(&inode_lock);
    int n = free_inodes_list(&throw_away);
    dispose_list(&throw_away);
    spin_unlock(&inode_lock);
    return n;
}

// Caller holds inode_lock.
static void try_to_free_inodes(int goal)
{
    while (block) {
        task_struct* tsk = current;
        waitqueue wait = {tsk, nullptr};
        add_wait_queue(&wait_inode_freeing, &wait);
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        spin_unlock(&inode_lock);
        schedule();
        spin_lock(&inode_lock);
        remove_wait_queue(&wait_inode_freeing, &wait);
        tsk->state = TASK_RUNNING;
    }
    block = 1;
    list_head throw_away = LIST_HEAD_INIT(throw_away);
    goal -= free_inodes_list(&throw_away);
    if (goal > 0) {
        spin_unlock(&inode_lock);
        prune_dcache(0, goal);
        spin_lock(&inode_lock);
        sync_all_inodes();
        free_inodes_list(&throw_away);
    }
    dispose_list(&throw_away);
    block = 0;
    wake_up(&wait_inode_freeing);
}

static inline inode* take_unused()
{
    list_head* tmp = inode_unused.next;
    list_del(tmp);
    inodes_stat.nr_free_inodes--;
    return list_entry(tmp, inode, i_list);
}

// Caller holds inode_lock; returns an inode on no list with the lock held,
// or null with it released.
static inode* grow_inodes()
{
    if (inodes_stat.nr_inodes > max_inodes) {
        try_to_free_inodes(inodes_stat.nr_inodes >> 2);
        if (list_empty(&inode_unused)) {
            spin_unlock(&inode_lock);
            printk(KERN_WARNING "grow_inodes: inode-max limit reached\n");
            return nullptr;
        }
        return take_unused();
    }
    spin_unlock(&inode_lock);
    inode* blockp = reinterpret_cast<inode*>(__get_free_pages(GFP_KERNEL, 1));
    if (blockp) {
        spin_lock(&inode_lock);
        int n = (2 * PAGE_SIZE) / sizeof(inode);
        for (int k = 1; k < n; k++) {
            init_once(&blockp[k]);
            list_add(&blockp[k].i_list, &inode_unused);
        }
        init_once(blockp);
        inodes_stat.nr_inodes += n;
        inodes_stat.nr_free_inodes += n - 1;
        return blockp;
    }
    prune_dcache(0, inodes_stat.nr_inodes >> 2);
    spin_lock(&inode_lock);
    {
        list_head throw_away = LIST_HEAD_INIT(throw_away);
        free_inodes_list(&throw_away);
        dispose_list(&throw_away);
    }
    if (list_empty(&inode_unused)) {
        spin_unlock(&inode_lock);
        printk("grow_inodes: allocation failed\n");
        return nullptr;
    }
    return take_unused();
}

static void clean_inode(inode* i)
{
    memset(&i->u, 0, sizeof(i->u));
    i->i_sock = 0;
    i->i_op = nullptr;
    i->i_nlink = 1;
    i->i_writecount = 0;
    i->i_size = 0;
    i->i_generation = 0;
    i->i_dquot[0] = i->i_dquot[1] = nullptr;
    i->i_pipe = 0;
    sema_init(&i->i_sem, 1);
}

// Caller holds inode_lock: an inode on no list, from the unused list or
// else grown (*grown: the lock may have been dropped meanwhile); null with
// the lock released when none can be had.
static inline inode* take_inode(bool* grown)
{
    *grown = list_empty(&inode_unused);
    return *grown ? grow_inodes() : take_unused();
}

extern "C" inode* get_empty_inode()
{
    spin_lock(&inode_lock);
    bool grown;
    inode* i = take_inode(&grown);
    if (!i)
        return nullptr;
    list_add(&i->i_list, &inode_in_use);
    i->i_sb = nullptr;
    i->i_dev = 0;
    i->i_ino = ++last_ino;
    i->i_flags = 0;
    i->i_count = 1;
    i->i_state = 0;
    spin_unlock(&inode_lock);
    clean_inode(i);
    return i;
}

static inode* find_inode(super_block* sb, unsigned long ino, list_head* head)
{
    for (list_head* tmp = head->next; tmp != head; tmp = tmp->next) {
        inode* i = list_entry(tmp, inode, i_hash);
        if (i->i_sb == sb && i->i_ino == ino) {
            i->i_count++;
            return i;
        }
    }
    return nullptr;
}

// Caller holds inode_lock; returns with it released.
static inode* get_new_inode(super_block* sb, unsigned long ino, list_head* head)
{
    bool grown;
    inode* i = take_inode(&grown);
    if (!i)
        return nullptr;
    if (grown) {
        // The lock was dropped: someone may have read it meanwhile.
        inode* old = find_inode(sb, ino, head);
        if (old) {
            list_add(&i->i_list, &inode_unused);
            inodes_stat.nr_free_inodes++;
            spin_unlock(&inode_lock);
            wait_on_inode_state(old);
            return old;
        }
    }
    list_add(&i->i_list, &inode_in_use);
    list_add(&i->i_hash, head);
    i->i_sb = sb;
    i->i_dev = sb->s_dev;
    i->i_ino = ino;
    i->i_flags = 0;
    i->i_count = 1;
    i->i_state = I_LOCK;
    spin_unlock(&inode_lock);

    clean_inode(i);
    if (sb->s_op && sb->s_op->read_inode)
        sb->s_op->read_inode(i);

    i->i_state &= ~I_LOCK;
    wake_up(&i->i_wait);
    return i;
}

extern "C" inode* iget(super_block* sb, unsigned long ino)
{
    list_head* head = inode_hashtable + hashfn(sb, ino);
    spin_lock(&inode_lock);
    inode* i = find_inode(sb, ino, head);
    if (i) {
        spin_unlock(&inode_lock);
        wait_on_inode_state(i);
        return i;
    }
    return get_new_inode(sb, ino, head);
}

extern "C" inode* iget_in_use(super_block* sb, unsigned long ino)
{
    inode* i = iget(sb, ino);
    if (!i)
        return nullptr;
    spin_guard g(inode_lock);
    if (!i->i_nlink && i->i_count == 1) {
        i->i_count = 0;
        list_del_init(&i->i_hash);
        list_del(&i->i_list);
        i->i_state |= I_FREEING;
        // clear_inode calls into the file system: not under the spin lock.
        g.unlock();
        clear_inode(i);
        g.relock();
        list_add(&i->i_list, &inode_unused);
        inodes_stat.nr_free_inodes++;
        return nullptr;
    }
    return i;
}

extern "C" inode* igrab(inode* i)
{
    {
        spin_guard g(inode_lock);
        if (i->i_state & I_FREEING)
            return nullptr;
        i->i_count++;
    }
    wait_on_inode_state(i);
    return i;
}

extern "C" unsigned long iunique(super_block* sb, unsigned long max_reserved)
{
    spin_guard g(inode_lock);
    if (counter <= max_reserved)
        counter = max_reserved + 1;
    for (;;) {
        unsigned long res = counter++;
        list_head* head = inode_hashtable + hashfn(sb, res);
        bool used = false;
        for (list_head* tmp = head->next; tmp != head; tmp = tmp->next) {
            inode* i = list_entry(tmp, inode, i_hash);
            if (i->i_ino == res && i->i_sb == sb) {
                used = true;
                break;
            }
        }
        if (!used)
            return res;
    }
}

extern "C" void insert_inode_hash(inode* i)
{
    spin_lock(&inode_lock);
    list_add(&i->i_hash, inode_hashtable + hashfn(i->i_sb, i->i_ino));
    spin_unlock(&inode_lock);
}

extern "C" void remove_inode_hash(inode* i)
{
    spin_lock(&inode_lock);
    list_del_init(&i->i_hash);
    spin_unlock(&inode_lock);
}

extern "C" void iput(inode* i)
{
    if (!i)
        return;
    super_block* sb = i->i_sb;
    super_operations* op = sb ? sb->s_op : nullptr;
    if (op && op->put_inode)
        op->put_inode(i);

    spin_lock(&inode_lock);
    if (!--i->i_count) {
        if (!i->i_nlink) {
            list_del_init(&i->i_hash);
            list_del_init(&i->i_list);
            i->i_state |= I_FREEING;
            if (op && op->delete_inode) {
                spin_unlock(&inode_lock);
                op->delete_inode(i);
                spin_lock(&inode_lock);
            }
        }
        if (list_empty(&i->i_hash)) {
            list_del_init(&i->i_list);
            i->i_state |= I_FREEING;
            spin_unlock(&inode_lock);
            clear_inode(i);
            spin_lock(&inode_lock);
            list_add(&i->i_list, &inode_unused);
            inodes_stat.nr_free_inodes++;
        } else if (!(i->i_state & I_DIRTY)) {
            list_del(&i->i_list);
            list_add(&i->i_list, &inode_in_use);
        }
        // The device name is formatted only for a message that is printed.
        auto dev = [i] { return kdevname(i->i_dev); };
        if (i->i_flock)
            printk(KERN_ERR "iput: inode %s/%ld still has locks!\n", dev(), i->i_ino);
        if (!list_empty(&i->i_dentry))
            printk(KERN_ERR "iput: device %s inode %ld still has aliases!\n", dev(), i->i_ino);
        if (i->i_count)
            printk(KERN_ERR "iput: device %s inode %ld count changed, count=%d\n", dev(), i->i_ino, i->i_count);
        if (i->i_sem.count != 1)
            printk(KERN_ERR "iput: Aieee, semaphore in use inode %s/%ld, count=%d\n", dev(), i->i_ino,
                   i->i_sem.count);
        if (i->i_atomic_write.count != 1)
            printk(KERN_ERR "iput: Aieee, atomic write semaphore in use inode %s/%ld, count=%d\n", dev(),
                   i->i_ino, i->i_atomic_write.count);
    }
    if (i->i_count > (1u << 31))
        printk(KERN_ERR "iput: inode %s/%ld count wrapped\n", kdevname(i->i_dev), i->i_ino);
    spin_unlock(&inode_lock);
}

extern "C" int bmap(inode* i, int block)
{
    if (i->i_op && i->i_op->bmap)
        return i->i_op->bmap(i, block);
    return 0;
}

extern "C" int fs_may_remount_ro(super_block* sb)
{
    for (file* f = inuse_filps; f; f = f->f_next) {
        if (!f->f_dentry)
            continue;
        inode* i = f->f_dentry->d_inode;
        if (!i || i->i_sb != sb)
            continue;
        if (!i->i_nlink)
            return 0;
        if (S_ISREG(i->i_mode) && (f->f_mode & FMODE_WRITE))
            return 0;
    }
    return 1;
}

extern "C" void update_atime(inode* i)
{
    if (IS_NOATIME(i) || IS_RDONLY(i))
        return;
    if (IS_NODIRATIME(i) && S_ISDIR(i->i_mode))
        return;
    i->i_atime = xtime.tv_sec;
    mark_inode_dirty(i);
}

__init void inode_init()
{
    for (int k = 0; k < HASH_SIZE; k++)
        INIT_LIST_HEAD(&inode_hashtable[k]);
    max_inodes = num_physpages / 2;
    if (max_inodes > 16384)
        max_inodes = 16384;
    get_random_bytes(&inode_generation_count, sizeof(inode_generation_count));
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(__mark_inode_dirty);
EXPORT_SYMBOL(clear_inode);
EXPORT_SYMBOL(get_empty_inode);
EXPORT_SYMBOL(iget);
EXPORT_SYMBOL(iget_in_use);
EXPORT_SYMBOL(igrab);
EXPORT_SYMBOL(iunique);
EXPORT_SYMBOL(insert_inode_hash);
EXPORT_SYMBOL(remove_inode_hash);
EXPORT_SYMBOL(invalidate_inodes);
EXPORT_SYMBOL(iput);
EXPORT_SYMBOL(bmap);
EXPORT_SYMBOL(update_atime);
EXPORT_SYMBOL(write_inode_now);
EXPORT_SYMBOL(inode_generation_count);
}  // namespace
