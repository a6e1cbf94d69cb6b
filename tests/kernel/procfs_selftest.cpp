// Self-tests of the /proc entry tree: the start-up tree, created entries
// and paths, modes and link counts, removal, and the dynamic inode numbers.
#include "selftest.h"
#include "../../fs/proc/text.h"
#include <vemox/guards.h>
#include <vemox/timer.h>
#include <asm/system.h>
#include <vemox/fs.h>
#include <vemox/init.h>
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
    // Newest first: "bus" was made last at start-up, before the devices
    // and drivers added their own entries.
    static const char* const added_later[] = {"misc", "pci", "mtrr", "apm", "ide", "fb", "mdstat"};
    auto later = [](const char* name) {
        for (const char* n : added_later)
            if (!strcmp(name, n))
                return true;
        return false;
    };
    proc_entry* newest = proc_root.subdir;
    while (newest && newest != proc_bus && later(newest->name))
        newest = newest->next;
    failures += CHECK(newest == proc_bus);
    // The profiling counters only when profiling was asked for at boot.
    proc_entry* profile = child(&proc_root, "profile");
    if (prof_shift)
        failures += CHECK(profile && profile->low_ino == PROC_PROFILE &&
                          profile->mode == (S_IFREG | 0644) && profile->size == (prof_len + 1) * 4);
    else
        failures += CHECK(profile == nullptr);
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

// A blank super block on a device of its own, as mounting hands it over.
void blank_super_block(super_block& sb)
{
    memset(&sb, 0, sizeof(sb));
    INIT_LIST_HEAD(&sb.s_dirty);
    INIT_LIST_HEAD(&sb.s_list);
    sb.s_dev = get_unnamed_dev();
}

// Looks a name up in a /proc directory the way path lookup does.
dentry* look_up(dentry* dir, const char* name)
{
    unsigned len = unsigned(strlen(name));
    hashed_name h = {reinterpret_cast<const unsigned char*>(name), len,
                     full_name_hash(reinterpret_cast<const unsigned char*>(name), len)};
    dentry* d = d_alloc(dir, &h);
    if (!d)
        return nullptr;
    // The root answers a name it does not know with a negative entry.
    if (dir->d_inode->i_op->lookup(dir->d_inode, d) != 0 || !d->d_inode) {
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
    kernel_lock_guard k;
    static super_block sb;
    blank_super_block(sb);
    static char options[] = "uid=0x1f4,gid=100";
    fs_type* type = get_fs_type("proc");
    failures += CHECK(type != nullptr);
    if (!type)
        return failures;
    failures += CHECK(type->read_super(&sb, options, 0) == &sb);
    failures += CHECK(sb.s_magic == PROC_SUPER_MAGIC && sb.s_root);
    if (!sb.s_root)
        return failures;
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
        failures += CHECK(f.f_op->poll && f.f_op->poll(&f, nullptr) == 0x41);
        // Read the log empty while it reports readable (a read of an empty
        // log would sleep); the line just logged is in what was read.
        static char log[4096];
        bool seen = false;
        int reads = 0;
        const char* marker = "proc selftest: a line for the kernel log\n";
        int kept = 0;
        while (f.f_op->poll(&f, nullptr) & 0x41) {
            ssize_t n = f.f_op->read(&f, log + kept, sizeof(log) - 1 - unsigned(kept), &f.f_pos);
            failures += CHECK(n > 0);
            if (n <= 0 || ++reads > 100)
                break;
            log[kept + n] = 0;
            if (strstr(log, marker))
                seen = true;
            // Keep the tail, so that a line cut between two reads is found.
            int len = kept + int(n);
            kept = len < 100 ? len : 100;
            memmove(log, log + len - kept, unsigned(kept));
        }
        failures += CHECK(seen);
        failures += CHECK(f.f_op->poll(&f, nullptr) == 0);
        printk(KERN_DEBUG "proc selftest: the log is readable again\n");
        failures += CHECK(f.f_op->poll(&f, nullptr) == 0x41);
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
    return failures;
}

namespace {

// Reads a whole /proc text (at most max - 1 bytes) through its file
// operations, in reads of step bytes.
int read_text(dentry* d, char* buf, int max, int step)
{
    file f{};
    f.f_dentry = d;
    f.f_mode = 1;
    f.f_op = d->d_inode->i_op->default_file_ops;
    int len = 0;
    while (len < max - 1) {
        int want = max - 1 - len < step ? max - 1 - len : step;
        ssize_t n = f.f_op->read(&f, buf + len, size_t(want), &f.f_pos);
        if (n <= 0)
            break;
        len += int(n);
    }
    buf[len] = 0;
    return len;
}

}  // namespace

// The terminal drivers and line disciplines as /proc/tty lists them, and
// the serial driver's own file, made when the driver registered.
SELFTEST(proc_tty_files)
{
    int failures = 0;
    kernel_lock_guard k;
    static super_block sb;
    blank_super_block(sb);
    fs_type* type = get_fs_type("proc");
    if (!type || type->read_super(&sb, nullptr, 0) != &sb || !sb.s_root)
        return CHECK(false);
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    static char text[4096];

    dentry* tty = look_up(sb.s_root, "tty");
    failures += CHECK(tty && tty->d_inode && S_ISDIR(tty->d_inode->i_mode));
    if (tty && tty->d_inode) {
        dentry* drivers = look_up(tty, "drivers");
        failures += CHECK(drivers != nullptr);
        if (drivers) {
            read_text(drivers, text, sizeof(text), 3072);
            failures += CHECK(strstr(text, "serial               /dev/ttyS       4   64-95 serial\n"));
            failures += CHECK(strstr(text, "serial               /dev/cua        5   64-95 serial:callout\n"));
            failures += CHECK(strstr(text, "/dev/console         /dev/console    5       1 system:console\n"));
            // Read in small pieces, the text is the same.
            static char pieces[4096];
            read_text(drivers, pieces, sizeof(pieces), 7);
            failures += CHECK(strcmp(text, pieces) == 0);
            dput(drivers);
        }
        dentry* ldiscs = look_up(tty, "ldiscs");
        failures += CHECK(ldiscs != nullptr);
        if (ldiscs) {
            read_text(ldiscs, text, sizeof(text), 3072);
            failures += CHECK(strcmp(text, "n_tty       0\n") == 0);
            dput(ldiscs);
        }
        dentry* dir = look_up(tty, "driver");
        dentry* serial = dir ? look_up(dir, "serial") : nullptr;
        failures += CHECK(serial != nullptr);
        if (serial) {
            // One port record per read; a header and 32 lines in all.
            int len = read_text(serial, text, sizeof(text), 3072);
            failures += CHECK(strncmp(text, "serinfo:1.0 driver:", 19) == 0);
            failures += CHECK(strstr(text, "\n0: uart:16550A port:3F8 irq:4") != nullptr);
            int lines = 0;
            for (int i = 0; i < len; i++)
                lines += text[i] == '\n';
            failures += CHECK(lines == 33);
            dput(serial);
        }
        failures += CHECK(!dir || look_up(dir, "callout") == nullptr);
        if (dir)
            dput(dir);
        dput(tty);
    }
    set_fs(old_fs);
    return failures;
}

// The load averages carry 11 fraction bits and show rounded to hundredths:
// exactly one is 1.00, 1535/2048 is 0.75.
SELFTEST(proc_loadavg_rounding)
{
    int failures = 0;
    static char page[4096];
    unsigned long flags;
    local_irq_save(flags);
    unsigned long saved[3] = {avenrun[0], avenrun[1], avenrun[2]};
    avenrun[0] = 2048;
    avenrun[1] = 1535;
    avenrun[2] = 0;
    int len = get_loadavg(page);
    avenrun[0] = saved[0];
    avenrun[1] = saved[1];
    avenrun[2] = saved[2];
    local_irq_restore(flags);
    failures += CHECK(len > 15 && memcmp(page, "1.00 0.75 0.00 ", 15) == 0);
    return failures;
}
