// Self-tests of the /proc entry tree: the start-up tree, created entries
// and paths, modes and link counts, removal, and the dynamic inode numbers.
#include "selftest.h"
#include <vemox/fs.h>
#include <vemox/smp_lock.h>
#include <asm/uaccess.h>
#include <vemox/proc_fs.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

proc_entry* child(proc_entry* dir, const char* name)
{
    for (proc_entry* de = dir->subdir; de; de = de->next) {
        if (proc_match(int(strlen(name)), name, de))
            return de;
    }
    return nullptr;
}

}  // namespace

SELFTEST(proc_root_tree)
{
    int failures = 0;
    const struct {
        const char* name;
        int ino;
        unsigned mode;
    } expected[] = {
        {"kmsg", PROC_KMSG, S_IFREG | 0400},       {"self", PROC_SELF, S_IFLNK | 0777},
        {"partitions", PROC_PARTITIONS, S_IFREG | 0444}, {"sys", PROC_SYS, S_IFDIR | 0555},
        {"fs", PROC_FS, S_IFDIR | 0555},           {"mounts", PROC_MOUNTS, S_IFREG | 0444},
    };
    for (auto& e : expected) {
        proc_entry* de = child(&proc_root, e.name);
        failures += CHECK(de && de->low_ino == e.ino && de->mode == e.mode);
    }
    failures += CHECK(proc_net && child(&proc_root, "net") == proc_net);
    failures += CHECK(proc_scsi && proc_bus && proc_root_fs);
    failures += CHECK(proc_net->low_ino >= PROC_DYNAMIC_FIRST);
    proc_entry* tty = child(&proc_root, "tty");
    failures += CHECK(tty && child(tty, "driver") && child(tty, "ldisc"));
    proc_entry* drivers = tty ? child(tty, "drivers") : nullptr;
    failures += CHECK(drivers && drivers->read_proc && drivers->mode == (S_IFREG | 0444));
    // Newest first: "bus" was made last.
    failures += CHECK(proc_root.subdir == proc_bus);
    return failures;
}

SELFTEST(proc_create_and_remove_entries)
{
    int failures = 0;
    unsigned short root_links = proc_root.nlink;
    failures += CHECK(create_proc_entry("st_dir/file", 0, nullptr) == nullptr);

    proc_entry* dir = create_proc_entry("st_dir", S_IFDIR, nullptr);
    failures += CHECK(dir && dir->mode == (S_IFDIR | 0555) && dir->nlink == 2);
    failures += CHECK(proc_root.nlink == root_links + 1);
    proc_entry* f = create_proc_entry("st_dir/file", 0, nullptr);
    failures += CHECK(f && f->mode == (S_IFREG | 0444) && f->nlink == 1 && f->parent == dir);
    failures += CHECK(child(dir, "file") == f);

    remove_proc_entry("st_dir/file", nullptr);
    failures += CHECK(child(dir, "file") == nullptr);
    remove_proc_entry("st_dir", nullptr);
    failures += CHECK(child(&proc_root, "st_dir") == nullptr);
    failures += CHECK(proc_root.nlink == root_links);
    return failures;
}

// All 4096 dynamic numbers can be in use; one more fails, and a freed
// number is the next one given out.
SELFTEST(proc_dynamic_numbers)
{
    int failures = 0;
    static proc_entry entries[4097];
    static proc_entry holder;
    holder.low_ino = 1;  // any number: registration under it only links
    holder.mode = S_IFDIR | 0555;
    int taken = 0;
    while (taken < 4097) {
        entries[taken] = proc_entry{};
        entries[taken].name = "x";
        entries[taken].namelen = 1;
        entries[taken].mode = S_IFREG | 0444;
        if (proc_register(&holder, &entries[taken]) != 0)
            break;
        taken++;
    }
    failures += CHECK(taken < 4096);  // the start-up tree holds some already
    if (taken >= 4096)
        return failures;
    failures += CHECK(proc_register(&holder, &entries[taken]) == -EAGAIN);
    failures += CHECK(entries[taken].low_ino == 0);

    int freed = entries[10].low_ino;
    failures += CHECK(proc_unregister(&holder, freed) == 0);
    failures += CHECK(proc_unregister(&holder, freed) == -EINVAL);
    entries[taken] = proc_entry{};
    entries[taken].mode = S_IFREG | 0444;
    failures += CHECK(proc_register(&holder, &entries[taken]) == 0);
    failures += CHECK(entries[taken].low_ino == freed);

    for (proc_entry* de = holder.subdir; de;) {
        proc_entry* next = de->next;
        proc_unregister(&holder, de->low_ino);
        de = next;
    }
    return failures;
}

namespace {

// Looks a name up in a /proc directory the way path lookup does.
dentry* look_up(dentry* dir, const char* name)
{
    unsigned len = unsigned(strlen(name));
    hashed_name h = {reinterpret_cast<const unsigned char*>(name), len,
                     full_name_hash(reinterpret_cast<const unsigned char*>(name), len)};
    dentry* d = d_alloc(dir, &h);
    if (!d)
        return nullptr;
    if (dir->d_inode->i_op->lookup(dir->d_inode, d) != 0) {
        dput(d);
        return nullptr;
    }
    return d;
}

}  // namespace

// A proc super block made as mounting makes it: its root shows the tree,
// /proc/kmsg reads the kernel log, /proc/partitions its header line.
SELFTEST(proc_super_block_and_reads)
{
    int failures = 0;
    lock_kernel();
    static super_block sb;
    memset(&sb, 0, sizeof(sb));
    INIT_LIST_HEAD(&sb.s_dirty);
    INIT_LIST_HEAD(&sb.s_list);
    sb.s_dev = get_unnamed_dev();
    static char options[] = "uid=0x1f4,gid=100";
    fs_type* type = get_fs_type("proc");
    failures += CHECK(type != nullptr);
    if (!type) {
        unlock_kernel();
        return failures;
    }
    failures += CHECK(type->read_super(&sb, options, 0) == &sb);
    failures += CHECK(sb.s_magic == PROC_SUPER_MAGIC && sb.s_root);
    if (!sb.s_root) {
        unlock_kernel();
        return failures;
    }
    inode* root = sb.s_root->d_inode;
    failures += CHECK(root->i_ino == 1 && root->i_uid == 500 && root->i_gid == 100);
    failures += CHECK(S_ISDIR(root->i_mode));

    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    static char buf[256];

    dentry* kmsg = look_up(sb.s_root, "kmsg");
    failures += CHECK(kmsg && kmsg->d_inode && kmsg->d_inode->i_mode == (S_IFREG | 0400));
    if (kmsg && kmsg->d_inode) {
        printk("proc selftest: a line for the kernel log\n");
        file f{};
        f.f_dentry = kmsg;
        f.f_op = kmsg->d_inode->i_op->default_file_ops;
        failures += CHECK(f.f_op && f.f_op->open(kmsg->d_inode, &f) == 0);
        ssize_t n = f.f_op->read(&f, buf, sizeof(buf) - 1, &f.f_pos);
        failures += CHECK(n > 0);
        f.f_op->release(kmsg->d_inode, &f);
    }
    if (kmsg)
        dput(kmsg);

    dentry* parts = look_up(sb.s_root, "partitions");
    failures += CHECK(parts && parts->d_inode);
    if (parts && parts->d_inode) {
        file f{};
        f.f_dentry = parts;
        f.f_mode = 1;
        f.f_op = parts->d_inode->i_op->default_file_ops;
        ssize_t n = f.f_op->read(&f, buf, 10, &f.f_pos);
        failures += CHECK(n == 10 && memcmp(buf, "major mino", 10) == 0 && f.f_pos == 10);
    }
    if (parts)
        dput(parts);
    failures += CHECK(look_up(sb.s_root, "no-such-entry") == nullptr);
    set_fs(old_fs);
    unlock_kernel();
    return failures;
}
