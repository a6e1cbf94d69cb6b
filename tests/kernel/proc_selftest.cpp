// Self-tests of the /proc entry tree: the start-up tree, created entries
// and paths, modes and link counts, removal, and the dynamic inode numbers.
#include "selftest.h"
#include <vemox/fs.h>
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
