// Self-tests of the file-system caches inside the running kernel: the
// buffer cache and its lists, the flush tunables, the inode cache over a
// small in-memory super block, the directory-entry cache and the growth of
// descriptor tables. No block driver stands behind the device used here, so
// every read of it fails as on a dead disk.
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/guards.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <uapi/errno.h>

unsigned int buffer_hashfn(kdev_t dev, unsigned int block);
extern unsigned int bh_hash_shift, bh_hash_mask;
extern "C" int sys_bdflush(int func, long data);
int fd_array_grow_size(int size, int nr);
int fdset_grow_size(int size, int nr);

static constexpr kdev_t test_dev = MKDEV(250, 3);

// The hash with shift counts taken modulo 32, written out for each count.
static unsigned int reference_hash(unsigned int d, unsigned int b, unsigned int s)
{
    auto sh = [](unsigned int v, int n) { return v << (static_cast<unsigned>(n) % 32); };
    int si = static_cast<int>(s);
    unsigned int h = (sh(d, si - 6) ^ sh(d, si - 9)) ^
                     (sh(b, si - 6) ^ static_cast<unsigned int>(static_cast<int>(b) >> 13) ^ sh(b, si - 12));
    return h & bh_hash_mask;
}

SELFTEST(vfs_buffer_cache)
{
    int failures = 0;
    kernel_lock_guard k;
    static const unsigned int blocks[] = {0u, 1u, 12345u, 0x80000000u, 0xFFFFFFFFu};
    for (unsigned int b : blocks)
        failures += CHECK(buffer_hashfn(test_dev, b) == reference_hash(test_dev, b, bh_hash_shift));

    buffer_head* bh = getblk(test_dev, 7, 1024);
    failures += CHECK(bh && bh->b_count == 1 && bh->b_dev == test_dev && bh->b_list == BUF_CLEAN);
    bh->b_flushtime = 99;
    buffer_head* again = getblk(test_dev, 7, 1024);
    failures += CHECK(again == bh && bh->b_count == 2 && bh->b_flushtime == 0);
    failures += CHECK(find_buffer(test_dev, 7, 1024) == bh && !find_buffer(test_dev, 7, 2048));

    // Dirtying moves it to DIRTY with a write-back time; cleaning back.
    mark_buffer_dirty(bh, 0);
    failures += CHECK(bh->b_list == BUF_DIRTY && bh->b_flushtime != 0);
    mark_buffer_clean(bh);
    failures += CHECK(bh->b_list == BUF_CLEAN);

    // Forgetting a buffer still used twice only drops one reference.
    bforget(bh);
    failures += CHECK(bh->b_count == 1 && find_buffer(test_dev, 7, 1024) == bh);
    bforget(bh);
    failures += CHECK(!find_buffer(test_dev, 7, 1024));

    // A device 0 buffer lives on a list but no lookup reaches it.
    buffer_head* anon = getblk(0, 5, 1024);
    failures += CHECK(anon && !find_buffer(0, 5, 1024) && anon->b_pprev == nullptr);
    bforget(anon);

    // Nothing answers for the device: reads fail and report no data.
    failures += CHECK(bread(test_dev, 9, 1024) == nullptr);
    failures += CHECK(breada(test_dev, 1, 1024, 4096, 4096) == nullptr);
    invalidate_buffers(test_dev);
    failures += CHECK(!find_buffer(test_dev, 9, 1024));

    // A protected buffer keeps its whole page.
    buffer_head* p = getblk(test_dev, 11, 1024);
    set_bit(BH_Protected, &p->b_state);
    p->b_count = 0;
    page* pg = mem_map + MAP_NR(reinterpret_cast<unsigned long>(p->b_data));
    failures += CHECK(try_to_free_buffers(pg) == 0);
    clear_bit(BH_Protected, &p->b_state);
    p->b_count = 1;
    bforget(p);
    return failures;
}

SELFTEST(vfs_bdflush_tunables)
{
    int failures = 0;
    int value = -1;
    failures += CHECK(sys_bdflush(2, reinterpret_cast<long>(&value)) == 0 && value == 40);
    failures += CHECK(sys_bdflush(3, 101) == -EINVAL && bdf_prm[0] == 40);
    failures += CHECK(sys_bdflush(3, 60) == 0 && bdf_prm[0] == 60);
    failures += CHECK(sys_bdflush(3, 40) == 0);
    failures += CHECK(sys_bdflush(20, 0) == -EINVAL);
    failures += CHECK(sys_bdflush(0, 0) == 0);
    failures += CHECK(sys_bdflush(13, 99) == -EINVAL && sys_bdflush(13, 100) == 0 && sys_bdflush(13, 3000) == 0);
    return failures;
}

// A super block whose inodes are made up from their numbers.
static int deletes;
static void test_read_inode(inode* i)
{
    i->i_mode = S_IFREG | 0644;
    i->i_nlink = i->i_ino == 13 ? 0 : 1;
    i->i_size = i->i_ino * 10;
}
static void test_delete_inode(inode*) { deletes++; }
static super_operations test_sops = {.read_inode = test_read_inode,
                                     .write_inode = nullptr,
                                     .put_inode = nullptr,
                                     .delete_inode = test_delete_inode,
                                     .notify_change = nullptr,
                                     .put_super = nullptr,
                                     .write_super = nullptr,
                                     .statfs = nullptr,
                                     .remount_fs = nullptr,
                                     .clear_inode = nullptr,
                                     .umount_begin = nullptr};

SELFTEST(vfs_inode_cache)
{
    int failures = 0;
    static super_block sb;
    memset(&sb, 0, sizeof(sb));
    INIT_LIST_HEAD(&sb.s_dirty);
    INIT_LIST_HEAD(&sb.s_list);
    sb.s_op = &test_sops;

    inode* a = iget(&sb, 5);
    failures += CHECK(a && a->i_count == 1 && a->i_size == 50 && a->i_sb == &sb && !(a->i_state & I_LOCK));
    inode* b = iget(&sb, 5);
    failures += CHECK(b == a && a->i_count == 2);
    iput(b);
    iput(a);
    // Still hashed with count 0: found again without reading.
    a->i_size = 1;
    inode* c = iget(&sb, 5);
    failures += CHECK(c == a && c->i_size == 1);

    // A file without links is deleted at its last release.
    deletes = 0;
    inode* gone = iget(&sb, 13);
    iput(gone);
    failures += CHECK(deletes == 1);
    failures += CHECK(iget_in_use(&sb, 13) == nullptr);

    // One user left: invalidation reports it busy and frees the rest.
    inode* other = iget(&sb, 6);
    iput(other);
    failures += CHECK(invalidate_inodes(&sb) == 1);
    iput(c);
    failures += CHECK(invalidate_inodes(&sb) == 0);

    inode* e = get_empty_inode();
    inode* f = get_empty_inode();
    failures += CHECK(e && f && f->i_ino == e->i_ino + 1 && e->i_count == 1 && !e->i_sb);
    iput(e);
    iput(f);
    unsigned long want = num_physpages / 2 > 16384 ? 16384 : num_physpages / 2;
    failures += CHECK(static_cast<unsigned long>(max_inodes) == want);
    return failures;
}

SELFTEST(vfs_dcache)
{
    int failures = 0;
    kernel_lock_guard k;
    // The pruning below takes the oldest unused entries first: entries the
    // root file system left unused would be taken before this test's own.
    prune_dcache(0, -1);
    // The entry count (fs/dentry-state) follows every entry made and freed,
    // both ways: a count that only grows would pass a check of its rise.
    const int entries = dentry_stat.nr_dentry;
    inode* ri = get_empty_inode();
    ri->i_mode = S_IFDIR | 0755;
    dentry* root = d_alloc_root(ri, nullptr);
    failures += CHECK(root && IS_ROOT(root) && root->d_inode == ri);

    const char n15[] = "fifteen-bytes-x";
    const char n16[] = "sixteen-bytes-xy";
    hashed_name h15 = {reinterpret_cast<const unsigned char*>(n15), 15,
                       full_name_hash(reinterpret_cast<const unsigned char*>(n15), 15)};
    hashed_name h16 = {reinterpret_cast<const unsigned char*>(n16), 16,
                       full_name_hash(reinterpret_cast<const unsigned char*>(n16), 16)};
    dentry* d15 = d_alloc(root, &h15);
    dentry* d16 = d_alloc(root, &h16);
    failures += CHECK(d15->d_name.name == d15->d_iname && d16->d_name.name != d16->d_iname);
    failures += CHECK(root->d_count == 3);
    failures += CHECK(dentry_stat.nr_dentry == entries + 3);

    d_add(d15, get_empty_inode());
    d_add(d16, get_empty_inode());
    dentry* found = d_lookup(root, &h15);
    failures += CHECK(found == d15 && d15->d_count == 2);
    dput(found);

    char buf[64];
    char* path = d_path(d16, buf, sizeof(buf));
    failures += CHECK(strcmp(path, "/sixteen-bytes-xy") == 0);

    // Released while hashed: cached with count 0.
    dput(d15);
    failures += CHECK(d15->d_count == 0 && !list_empty(&d15->d_lru));
    failures += CHECK(dentry_stat.nr_dentry == entries + 3);
    failures += CHECK(d_lookup(root, &h15) == d15);
    dput(d15);

    // Deleted while someone else holds it: unhashed, and its path says so.
    d_ref(d16);
    d_delete(d16);
    failures += CHECK(d_unhashed(d16) && d16->d_inode);
    path = d_path(d16, buf, sizeof(buf));
    failures += CHECK(strcmp(path, "/sixteen-bytes-xy (deleted)") == 0);
    dput(d16);
    dput(d16);  // freed: the parent loses its reference
    failures += CHECK(root->d_count == 2);
    failures += CHECK(dentry_stat.nr_dentry == entries + 2);

    // Pruning with an inode limit of one stops after the first inode freed.
    failures += CHECK(prune_dcache(0, 1) == 1);
    failures += CHECK(root->d_count == 1);
    failures += CHECK(dentry_stat.nr_dentry == entries + 1);
    failures += CHECK(d_invalidate(root) == 0);
    dput(root);
    failures += CHECK(dentry_stat.nr_dentry == entries);
    return failures;
}

SELFTEST(vfs_descriptor_tables)
{
    int failures = 0;
    failures += CHECK(fd_array_grow_size(32, 33) == 256);
    failures += CHECK(fd_array_grow_size(256, 257) == 1024);
    failures += CHECK(fd_array_grow_size(1024, 1025) == 2048);
    failures += CHECK(fdset_grow_size(1024, 1025) == 32768);
    failures += CHECK(fdset_grow_size(32768, 40000) == 65536);

    static files_table t;
    memset(&t, 0, sizeof(t));
    t.count = 1;
    t.max_fds = NR_OPEN_DEFAULT;
    t.max_fdset = FDSET_DEFAULT;
    t.fd = t.fd_array;
    t.open_fds = &t.open_fds_init;
    t.close_on_exec = &t.close_on_exec_init;
    t.fd_array[3] = reinterpret_cast<file*>(0x1234);
    __set_bit(3, t.open_fds);

    failures += CHECK(expand_fd_array(&t, 33) == 0 && t.max_fds == 256 && t.fd[3] == reinterpret_cast<file*>(0x1234));
    failures += CHECK(t.fd[255] == nullptr);
    failures += CHECK(expand_fd_array(&t, 1025) == 0 && t.max_fds == 2048);
    failures += CHECK(expand_fdset(&t, 1025) == 0 && t.max_fdset == 32768 && test_bit(3, t.open_fds));
    failures += CHECK(!test_bit(2000, t.open_fds));
    failures += CHECK(expand_fd_array(&t, NR_OPEN + 1) == -EMFILE);
    free_fd_array(t.fd, t.max_fds);
    free_fdset(t.open_fds, t.max_fdset);
    free_fdset(t.close_on_exec, t.max_fdset);

    // The last free records are kept for the superuser.
    kernel_lock_guard k;
    int saved_max = files_stat.max_files;
    uid_t saved_euid = current->euid;
    file* taken[NR_RESERVED_FILES + 2];
    int n = 0;
    while (n < NR_RESERVED_FILES + 2 && (taken[n] = get_empty_filp()) != nullptr)
        n++;
    while (n > 0)
        put_filp(taken[--n]);
    failures += CHECK(files_stat.nr_free_files >= NR_RESERVED_FILES + 2);
    files_stat.max_files = files_stat.nr_files;  // no new records
    while (files_stat.nr_free_files > NR_RESERVED_FILES)
        taken[n++] = get_empty_filp();
    current->euid = 500;
    file* f = get_empty_filp();
    failures += CHECK(f == nullptr);
    current->euid = 0;
    f = get_empty_filp();
    failures += CHECK(f != nullptr);
    if (f)
        put_filp(f);
    while (n > 0)
        put_filp(taken[--n]);
    current->euid = saved_euid;
    files_stat.max_files = saved_max;
    return failures;
}

SELFTEST(vfs_getname_limits)
{
    int failures = 0;
    static char name[4200];
    memset(name, 'a', 4095);
    name[4095] = 0;
    char* copy = getname(name);
    failures += CHECK(!IS_ERR(copy) && strlen(copy) == 4095);
    if (!IS_ERR(copy))
        putname(copy);
    name[4095] = 'a';
    name[4096] = 0;
    failures += CHECK(PTR_ERR(getname(name)) == -ENAMETOOLONG);
    failures += CHECK(PTR_ERR(getname("")) == -ENOENT);
    return failures;
}

SELFTEST(vfs_unnamed_devices)
{
    int failures = 0;
    static kdev_t taken[256];
    int n = 0;
    kdev_t dev;
    while ((dev = get_unnamed_dev()) != 0 && n < 256)
        taken[n++] = dev;
    // Some may be in use already; the rest run out before 256.
    failures += CHECK(n > 0 && n <= 255 && MAJOR(taken[0]) == 0 && MINOR(taken[0]) >= 1);
    failures += CHECK(get_unnamed_dev() == 0);
    while (n > 0)
        put_unnamed_dev(taken[--n]);
    dev = get_unnamed_dev();
    failures += CHECK(dev != 0);
    put_unnamed_dev(dev);
    return failures;
}

static super_block* no_super(super_block*, void*, int) { return nullptr; }

SELFTEST(vfs_filesystem_types)
{
    int failures = 0;
    static fs_type nodev_type = {"selftestfs", 0, no_super, nullptr};
    static fs_type dev_type = {"selftestdevfs", FS_REQUIRES_DEV, no_super, nullptr};
    static fs_type clash = {"selftestfs", 0, no_super, nullptr};
    failures += CHECK(register_filesystem(nullptr) == -EINVAL);
    failures += CHECK(register_filesystem(&nodev_type) == 0);
    failures += CHECK(register_filesystem(&dev_type) == 0);
    failures += CHECK(register_filesystem(&clash) == -EBUSY);
    failures += CHECK(register_filesystem(&nodev_type) == -EBUSY);
    failures += CHECK(get_fs_type("selftestdevfs") == &dev_type);

    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    int len = get_filesystem_list(page);
    page[len] = 0;
    failures += CHECK(strstr(page, "nodev\tselftestfs\n") != nullptr);
    failures += CHECK(strstr(page, "\n\tselftestdevfs\n") != nullptr || strncmp(page, "\tselftestdevfs\n", 15) == 0);
    free_page(reinterpret_cast<unsigned long>(page));

    failures += CHECK(unregister_filesystem(&dev_type) == 0);
    failures += CHECK(unregister_filesystem(&dev_type) == -EINVAL);
    failures += CHECK(unregister_filesystem(&nodev_type) == 0);
    failures += CHECK(get_fs_type("selftestfs") == nullptr);
    return failures;
}
