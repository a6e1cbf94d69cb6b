// The directory-entry cache: every resolved name as a dentry, found by
// (parent, name) through a hash; unreferenced entries wait on dentry_unused
// (newest first) until pruned.
//
// Locking: the big kernel lock alone (getcwd only reads). dput and pruning
// may sleep in iput, so lists are re-read from their heads after each freed
// entry, and a delete operation may bring an entry back into use.
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/slab_reclaim.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

static kmem_cache* dentry_cache;

// The allocation of a name too long to keep in the entry.
static constexpr size_t name_alloc_size(unsigned len) { return (len + 16) & ~15u; }

static unsigned int d_hash_mask;
static unsigned int d_hash_shift;
static list_head* dentry_hashtable;
static list_head dentry_unused = LIST_HEAD_INIT(dentry_unused);

dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};

static inline list_head* d_hash(dentry* parent, unsigned long hash)
{
    hash += reinterpret_cast<unsigned long>(parent) >> 4;
    hash = hash ^ (hash >> d_hash_shift) ^ (hash >> (2 * d_hash_shift));
    return dentry_hashtable + (hash & d_hash_mask);
}

static void d_free(dentry* d)
{
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    if (d->d_name.name != d->d_iname)
        kfree(d->d_name.name);
    kmem_cache_free(dentry_cache, d);
    dentry_stat.nr_dentry--;
}

// Lets go of the entry's inode (through the iput slot when it has one).
static inline void dentry_iput(dentry* d)
{
    inode* i = d->d_inode;
    if (i) {
        d->d_inode = nullptr;
        list_del_init(&d->d_alias);
        if (d->d_op && d->d_op->d_iput)
            d->d_op->d_iput(d, i);
        else
            iput(i);
    }
}

extern "C" void dput(dentry* d)
{
    if (!d)
        return;
repeat:
    int count = d->d_count - 1;
    if (count != 0)
        goto out;

    if (d->d_op && d->d_op->d_delete) {
        d->d_op->d_delete(d);
        count = d->d_count - 1;
        if (count != 0)
            goto out;  // it came back into use
    }
    if (!list_empty(&d->d_lru)) {
        dentry_stat.nr_unused--;
        list_del_init(&d->d_lru);
    }
    if (!d_unhashed(d)) {
        list_add(&d->d_lru, &dentry_unused);
        dentry_stat.nr_unused++;
        d->d_reftime = jiffies;
        d->d_count = 0;
        return;
    }
    {
        dentry* parent = d->d_parent;
        list_del(&d->d_child);
        dentry_iput(d);
        d_free(d);
        if (d == parent)
            return;
        d = parent;
        goto repeat;
    }
out:
    if (count >= 0) {
        d->d_count = count;
        return;
    }
    printk(KERN_CRIT "Negative d_count (%d) for %s/%s\n", count, d->d_parent->d_name.name, d->d_name.name);
    // A count below zero means a reference was dropped twice: stop here
    // rather than free memory still in use.
    *static_cast<volatile int*>(nullptr) = 0;
}

extern "C" int d_invalidate(dentry* d)
{
    if (d_unhashed(d))
        return 0;
    if (!list_empty(&d->d_subdirs))
        shrink_dcache_parent(d);
    if (d->d_count > 1 && d->d_inode && S_ISDIR(d->d_inode->i_mode))
        return -EBUSY;
    list_del_init(&d->d_hash);
    return 0;
}

// Frees one unused entry; 1 when its inode went with it.
static int prune_one_dentry(dentry* d)
{
    int freed_inode = 0;
    list_del_init(&d->d_hash);
    list_del(&d->d_child);
    if (d->d_inode) {
        freed_inode = d->d_inode->i_count == 1;
        dentry_iput(d);
    }
    dentry* parent = d->d_parent;
    d_free(d);
    if (parent != d)
        dput(parent);
    return freed_inode;
}

extern "C" int prune_dcache(int d_count, int i_count)
{
    int goal = i_count;
    for (;;) {
        list_head* tmp = dentry_unused.prev;
        if (tmp == &dentry_unused)
            break;
        dentry_stat.nr_unused--;
        list_del_init(tmp);
        dentry* d = list_entry(tmp, dentry, d_lru);
        if (d->d_count)
            continue;
        i_count -= prune_one_dentry(d);
        if (!i_count)
            break;
        if (!--d_count)
            break;
    }
    return goal - i_count;
}

extern "C" void shrink_dcache_sb(super_block* sb)
{
    // Pass one: this super block's unused entries to the front.
    list_head* tmp = dentry_unused.next;
    while (tmp != &dentry_unused) {
        list_head* next = tmp->next;
        dentry* d = list_entry(tmp, dentry, d_lru);
        if (d->d_sb == sb) {
            list_del(tmp);
            list_add(tmp, &dentry_unused);
        }
        tmp = next;
    }
    // Pass two: free them, starting again after each, since freeing sleeps.
repeat:
    for (tmp = dentry_unused.next; tmp != &dentry_unused; tmp = tmp->next) {
        dentry* d = list_entry(tmp, dentry, d_lru);
        if (d->d_sb != sb || d->d_count)
            continue;
        dentry_stat.nr_unused--;
        list_del_init(tmp);
        prune_one_dentry(d);
        goto repeat;
    }
}

// Walks the subtree depth first through the child lists, climbing back by
// the parent links.
template <class F>
static void walk_subtree(dentry* parent, F&& visit)
{
    dentry* this_parent = parent;
repeat:
    list_head* next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        list_head* tmp = next;
        dentry* d = list_entry(tmp, dentry, d_child);
        next = tmp->next;
        if (visit(d) < 0)
            return;
        if (!list_empty(&d->d_subdirs)) {
            this_parent = d;
            goto repeat;
        }
    }
    if (this_parent != parent) {
        next = this_parent->d_child.next;
        this_parent = this_parent->d_parent;
        goto resume;
    }
}

extern "C" int is_root_busy(dentry* root)
{
    int count = root->d_count;
    int busy = 0;
    walk_subtree(root, [&](dentry* d) {
        count += d->d_count - 1;
        if (list_empty(&d->d_subdirs) && d->d_count) {
            busy = 1;
            return -1;
        }
        return 0;
    });
    return busy || count > 1;
}

extern "C" int have_submounts(dentry* parent)
{
    if (parent->d_mounts != parent)
        return 1;
    int found = 0;
    walk_subtree(parent, [&](dentry* d) {
        if (d->d_mounts != d) {
            found = 1;
            return -1;
        }
        return 0;
    });
    return found;
}

// Moves every unused entry below parent to the oldest end of the unused list.
static int select_parent(dentry* parent)
{
    int found = 0;
    walk_subtree(parent, [&](dentry* d) {
        if (!d->d_count) {
            if (list_empty(&d->d_lru))
                dentry_stat.nr_unused++;
            else
                list_del(&d->d_lru);
            list_add_tail(&d->d_lru, &dentry_unused);
            found++;
        }
        return 0;
    });
    return found;
}

extern "C" void shrink_dcache_parent(dentry* parent)
{
    int found;
    while ((found = select_parent(parent)) != 0)
        prune_dcache(found, -1);
}

namespace {
// Gives back the slabs that pruned entries left empty: those of the entry
// cache and of the general caches that hold names too long to keep inline.
// The pages in the pages returned.
int give_back_name_slabs()
{
    int pages = kmem_cache_release_free(dentry_cache);
    for (size_t size = 32; size <= name_alloc_size(NAME_MAX); size *= 2)
        pages += kmem_cache_release_free(kmem_find_general_cachep(size));
    return pages;
}
}  // namespace

// Returns the pages given back to the page allocator. The slabs the pruned
// entries leave empty go back at once: the clock reap of the next reclaim
// pass may come to their caches only after memory has run out.
extern "C" int shrink_dcache_memory(int priority, unsigned int gfp_mask)
{
    if (!(gfp_mask & __GFP_IO))
        return 0;
    int count = 0;
    if (priority)
        count = dentry_stat.nr_unused / priority;
    prune_dcache(count, -1);
    return give_back_name_slabs();
}

extern "C" dentry* d_alloc(dentry* parent, const hashed_name* name)
{
    dentry* d = static_cast<dentry*>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!d)
        return nullptr;
    unsigned char* str = d->d_iname;
    if (name->len > DNAME_INLINE_LEN - 1) {
        str = static_cast<unsigned char*>(kmalloc(name_alloc_size(name->len), GFP_KERNEL));
        if (!str) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
    }
    memcpy(str, name->name, name->len);
    str[name->len] = 0;

    d->d_count = 1;
    d->d_flags = 0;
    d->d_inode = nullptr;
    d->d_parent = nullptr;
    d->d_sb = nullptr;
    if (parent) {
        d->d_parent = d_ref(parent);
        d->d_sb = parent->d_sb;
        list_add(&d->d_child, &parent->d_subdirs);
    } else {
        INIT_LIST_HEAD(&d->d_child);
    }
    d->d_mounts = d;
    d->d_covers = d;
    INIT_LIST_HEAD(&d->d_hash);
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_subdirs);
    INIT_LIST_HEAD(&d->d_alias);
    d->d_name.name = str;
    d->d_name.len = name->len;
    d->d_name.hash = name->hash;
    d->d_time = 0;
    d->d_op = nullptr;
    d->d_reftime = 0;
    d->d_fsdata = nullptr;
    dentry_stat.nr_dentry++;
    return d;
}

extern "C" void d_instantiate(dentry* d, inode* i)
{
    if (i)
        list_add(&d->d_alias, &i->i_dentry);
    d->d_inode = i;
}

extern "C" dentry* d_alloc_root(inode* root_inode, dentry*)
{
    if (!root_inode)
        return nullptr;
    static const unsigned char slash[] = "/";
    hashed_name name = {slash, 1, 0};
    dentry* res = d_alloc(nullptr, &name);
    if (res) {
        res->d_sb = root_inode->i_sb;
        res->d_parent = res;
        d_instantiate(res, root_inode);
    }
    return res;
}

extern "C" dentry* d_lookup(dentry* parent, hashed_name* name)
{
    unsigned int len = name->len;
    unsigned int hash = name->hash;
    const unsigned char* str = name->name;
    list_head* head = d_hash(parent, hash);
    for (list_head* tmp = head->next; tmp != head; tmp = tmp->next) {
        dentry* d = list_entry(tmp, dentry, d_hash);
        if (d->d_name.hash != hash || d->d_parent != parent)
            continue;
        if (parent->d_op && parent->d_op->d_compare) {
            if (parent->d_op->d_compare(parent, &d->d_name, name))
                continue;
        } else {
            if (d->d_name.len != len || memcmp(d->d_name.name, str, len))
                continue;
        }
        return d_ref(d);
    }
    return nullptr;
}

extern "C" int d_validate(dentry* d, dentry* parent, unsigned int hash)
{
    if (d == parent) {
        for (list_head* p = super_blocks.next; p != &super_blocks; p = p->next) {
            super_block* sb = list_entry(p, super_block, s_list);
            if (sb->s_dev && sb->s_root == d)
                return 1;
        }
        return 0;
    }
    list_head* base = d_hash(parent, hash);
    for (list_head* lhp = base->next; lhp != base; lhp = lhp->next) {
        if (d == list_entry(lhp, dentry, d_hash))
            return 1;
    }
    return 0;
}

extern "C" void d_delete(dentry* d)
{
    if (d->d_count == 1) {
        dentry_iput(d);
        return;
    }
    list_del_init(&d->d_hash);
}

extern "C" void d_rehash(dentry* d)
{
    list_add(&d->d_hash, d_hash(d->d_parent, d->d_name.hash));
}

static inline void switch_names(dentry* d, dentry* target)
{
    const unsigned char* old_name = d->d_name.name;
    const unsigned char* new_name = target->d_name.name;
    if (new_name == target->d_iname)
        new_name = d->d_iname;
    if (old_name == d->d_iname)
        old_name = target->d_iname;
    d->d_name.name = new_name;
    target->d_name.name = old_name;
}

extern "C" void d_move(dentry* d, dentry* target)
{
    if (!d->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");

    list_del(&d->d_hash);
    list_add(&d->d_hash, &target->d_hash);
    list_del_init(&target->d_hash);

    list_del(&d->d_child);
    list_del(&target->d_child);

    // The target's inline bytes follow its name into the entry.
    memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
    switch_names(d, target);

    dentry* p = d->d_parent;
    d->d_parent = target->d_parent;
    target->d_parent = p;
    unsigned int len = d->d_name.len;
    d->d_name.len = target->d_name.len;
    target->d_name.len = len;
    unsigned int hash = d->d_name.hash;
    d->d_name.hash = target->d_name.hash;
    target->d_name.hash = hash;

    list_add(&target->d_child, &target->d_parent->d_subdirs);
    list_add(&d->d_child, &d->d_parent->d_subdirs);
}

extern "C" char* d_path_from(dentry* d, dentry* root, char* buffer, int buflen)
{
    char* end = buffer + buflen;
    *--end = '\0';
    buflen--;
    if (!IS_ROOT(d) && d_unhashed(d)) {
        buflen -= 10;
        end -= 10;
        memcpy(end, " (deleted)", 10);
    }
    char* retval = end - 1;
    *retval = '/';
    for (;;) {
        if (d == root)
            break;
        dentry* parent;
        d = d->d_covers;
        parent = d->d_parent;
        if (d == parent)
            break;
        int namelen = d->d_name.len;
        buflen -= namelen + 1;
        if (buflen < 0)
            break;
        end -= namelen;
        memcpy(end, d->d_name.name, namelen);
        *--end = '/';
        retval = end;
        d = parent;
    }
    return retval;
}

extern "C" char* d_path(dentry* d, char* buffer, int buflen)
{
    return d_path_from(d, current->fs ? current->fs->root : nullptr, buffer, buflen);
}

extern "C" int sys_getcwd(char* buf, unsigned long size)
{
    dentry* pwd = current->fs ? current->fs->pwd : nullptr;
    if (!pwd)
        return -ENOENT;  // no root mounted yet
    if (!IS_ROOT(pwd) && d_unhashed(pwd))
        return -ENOENT;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_USER));
    if (!page)
        return -ENOMEM;
    char* cwd = d_path(pwd, page, PAGE_SIZE);
    unsigned long len = PAGE_SIZE + page - cwd;
    int error = -ERANGE;
    if (len <= size) {
        error = len;
        if (copy_to_user(buf, cwd, len))
            error = -EFAULT;
    }
    free_page(reinterpret_cast<unsigned long>(page));
    return error;
}

extern "C" int is_subdir(dentry* d, dentry* ancestor)
{
    for (;;) {
        if (d == ancestor)
            return 1;
        dentry* next = d->d_parent;
        if (next == d)
            return 0;
        d = next;
    }
}

extern "C" unsigned long find_inode_number(dentry* dir, hashed_name* name)
{
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_op && dir->d_op->d_hash) {
        if (dir->d_op->d_hash(dir, name) != 0)
            return 0;
    }
    unsigned long ino = 0;
    dentry* d = d_lookup(dir, name);
    if (d) {
        if (d->d_inode)
            ino = d->d_inode->i_ino;
        dput(d);
    }
    return ino;
}

// Ties a file system's root to the entry it covers.
extern "C" void d_mount(dentry* covers, dentry* d)
{
    if (covers->d_mounts != covers) {
        printk("VFS: mount - already mounted\n");
        return;
    }
    covers->d_mounts = d;
    d->d_covers = covers;
}

extern "C" void d_umount(dentry* d)
{
    dentry* covers = d->d_covers;
    if (covers == d)
        return;
    covers->d_mounts = covers;
    d->d_covers = d;
}

// The hash table's size: sized from the memory present, in pages (the
// table is a page-sized array of two-pointer heads per 4096 bytes of
// memory, at most what the page allocator hands out in one block).
__init void dcache_init(unsigned long mempages)
{
    dentry_cache = kmem_cache_create("dentry_cache", sizeof(dentry), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!dentry_cache)
        panic("Cannot create dentry cache");

    // One bucket per page of memory, rounded up to a power of two pages of
    // table, instead of one per byte: a table as large as the allocator's
    // largest block on every machine would waste most of a small one.
    unsigned long buckets_wanted = mempages >> PAGE_SHIFT;
    int order = 0;
    while ((PAGE_SIZE << order) / sizeof(list_head) < buckets_wanted && order < 9)
        order++;
    unsigned long nr_hash;
    do {
        nr_hash = (PAGE_SIZE << order) / sizeof(list_head);
        d_hash_mask = nr_hash - 1;
        d_hash_shift = 0;
        while ((1ul << d_hash_shift) < nr_hash)
            d_hash_shift++;
        dentry_hashtable = reinterpret_cast<list_head*>(__get_free_pages(GFP_ATOMIC, order));
    } while (!dentry_hashtable && --order >= 0);
    printk("Dentry hash table entries: %lu (order %d, %ldk)\n", nr_hash, order,
           static_cast<long>((PAGE_SIZE << (order < 0 ? 0 : order)) / 1024));
    if (!dentry_hashtable)
        panic("Failed to allocate dcache hash table\n");
    for (unsigned long i = 0; i < nr_hash; i++)
        INIT_LIST_HEAD(&dentry_hashtable[i]);
}

// For host tests: sets up the cache over a table the test supplies.
void dcache_init_table(list_head* table, unsigned int shift, kmem_cache* cache)
{
    dentry_cache = cache;
    dentry_hashtable = table;
    d_hash_shift = shift;
    d_hash_mask = (1u << shift) - 1;
    for (unsigned long i = 0; i <= d_hash_mask; i++)
        INIT_LIST_HEAD(&dentry_hashtable[i]);
    INIT_LIST_HEAD(&dentry_unused);
    dentry_stat.nr_unused = 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(d_alloc);
EXPORT_SYMBOL(d_alloc_root);
EXPORT_SYMBOL(d_instantiate);
EXPORT_SYMBOL(d_lookup);
EXPORT_SYMBOL(d_rehash);
EXPORT_SYMBOL(d_delete);
EXPORT_SYMBOL(d_invalidate);
EXPORT_SYMBOL(d_move);
EXPORT_SYMBOL(d_path);
EXPORT_SYMBOL(dput);
EXPORT_SYMBOL(prune_dcache);
EXPORT_SYMBOL(shrink_dcache_sb);
EXPORT_SYMBOL(shrink_dcache_parent);
EXPORT_SYMBOL(is_root_busy);
EXPORT_SYMBOL(have_submounts);
EXPORT_SYMBOL(d_validate);
EXPORT_SYMBOL(is_subdir);
EXPORT_SYMBOL(find_inode_number);
}  // namespace
