// The file-lock lists: conflict tests, the rings of blocked requests, the
// deadlock walk, granting, merging and splitting record locks, whole-file
// locks, removal at close and the mandatory-lock checks.
//
// Locking: the big kernel lock guards every list here. A sleep drops it,
// so after each one the scans start again at the inode's list head; spare
// records are allocated before any list changes, so the list surgery
// itself neither sleeps nor fails.
#include "locks_internal.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <uapi/errno.h>
#include <vemox/export.h>

file_lock* file_lock_table;

namespace {

bool queue_active(waitqueue* const* q) { return *q && *q != WAIT_QUEUE_HEAD(const_cast<waitqueue**>(q)); }

file_lock* locks_alloc_lock()
{
    auto* fl = static_cast<file_lock*>(kmalloc(sizeof(file_lock), GFP_KERNEL));
    if (fl)
        memset(fl, 0, sizeof(*fl));
    return fl;
}

// A granted copy of a request: its own links and wait queue stay empty.
void locks_copy_lock(file_lock* to, const file_lock* from)
{
    memset(to, 0, sizeof(*to));
    to->fl_owner = from->fl_owner;
    to->fl_pid = from->fl_pid;
    to->fl_file = from->fl_file;
    to->fl_flags = from->fl_flags;
    to->fl_type = from->fl_type;
    to->fl_start = from->fl_start;
    to->fl_end = from->fl_end;
    to->fl_notify = from->fl_notify;
    to->fl_private[0] = from->fl_private[0];
    to->fl_private[1] = from->fl_private[1];
}

void locks_free_lock(file_lock* fl)
{
    if (queue_active(&fl->fl_wait))
        panic("Attempting to free lock with active wait queue");
    if (fl->fl_nextblock || fl->fl_prevblock)
        panic("Attempting to free lock with active block list");
    kfree(fl);
}

bool locks_same_owner(const file_lock* a, const file_lock* b)
{
    return a->fl_owner == b->fl_owner && a->fl_pid == b->fl_pid;
}

bool locks_overlap(const file_lock* a, const file_lock* b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

bool locks_conflict(const file_lock* a, const file_lock* b)
{
    if (!locks_overlap(a, b))
        return false;
    const file_lock* both[2] = {a, b};
    for (const file_lock* fl : both) {
        if (fl->fl_type != F_RDLCK && fl->fl_type != F_WRLCK) {
            printk("locks_conflict(): impossible lock type - %d\n", fl->fl_type);
            return false;
        }
    }
    return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

bool posix_locks_conflict(const file_lock* request, const file_lock* fl)
{
    if (!(fl->fl_flags & FL_POSIX) || locks_same_owner(request, fl))
        return false;
    return locks_conflict(request, fl);
}

bool flock_locks_conflict(const file_lock* request, const file_lock* fl)
{
    if (!(fl->fl_flags & FL_FLOCK) || request->fl_file == fl->fl_file)
        return false;
    return locks_conflict(request, fl);
}

// Takes the waiter off the ring it is on, if any. The ring closes through
// its blocker, so when only one record is left that is the blocker, whose
// fields go back to null.
void locks_unlink_block(file_lock* waiter)
{
    file_lock* next = waiter->fl_nextblock;
    file_lock* prev = waiter->fl_prevblock;
    if (!next)
        return;
    next->fl_prevblock = prev;
    prev->fl_nextblock = next;
    waiter->fl_nextblock = waiter->fl_prevblock = nullptr;
    if (next == prev && next->fl_nextblock == next)
        next->fl_nextblock = next->fl_prevblock = nullptr;
}

void locks_delete_block(file_lock*, file_lock* waiter) { locks_unlink_block(waiter); }

// Appends the waiter to the blocker's ring.
void locks_insert_block(file_lock* blocker, file_lock* waiter)
{
    if (waiter->fl_nextblock) {
        printk(KERN_ERR "locks_insert_block: remove duplicated lock (pid=%d %Ld-%Ld type=%d)\n",
               static_cast<int>(waiter->fl_pid), (long long)waiter->fl_start, (long long)waiter->fl_end,
               waiter->fl_type);
        locks_unlink_block(waiter);
    }
    if (!blocker->fl_nextblock)
        blocker->fl_nextblock = blocker->fl_prevblock = blocker;
    file_lock* last = blocker->fl_prevblock;
    waiter->fl_nextblock = blocker;
    waiter->fl_prevblock = last;
    last->fl_nextblock = waiter;
    blocker->fl_prevblock = waiter;
}

// Wakes every request blocked on the lock and leaves its ring empty. With
// wait the caller yields once per waiter so that the woken task can take
// itself off; one that has not is taken off here, so the ring is always
// empty on return (the lock may be freed next).
void locks_wake_up_blocks(file_lock* blocker, unsigned int wait)
{
    file_lock* waiter;
    while ((waiter = blocker->fl_nextblock) != nullptr && waiter != blocker) {
        if (waiter->fl_notify)
            waiter->fl_notify(waiter);
        wake_up(&waiter->fl_wait);
        if (wait)
            current_yield();
        // The yield dropped the big kernel lock: read the ring again.
        if (blocker->fl_nextblock == waiter)
            locks_delete_block(blocker, waiter);
    }
}

// Puts the lock at the front of file_lock_table and at *pos of its inode's
// list.
void locks_insert_lock(file_lock** pos, file_lock* fl)
{
    fl->fl_nextlink = file_lock_table;
    fl->fl_prevlink = nullptr;
    if (file_lock_table)
        file_lock_table->fl_prevlink = fl;
    file_lock_table = fl;
    fl->fl_next = *pos;
    *pos = fl;
}

// Unlinks the lock at *pos from both lists, wakes what it blocked and
// frees it.
void locks_delete_lock(file_lock** pos, unsigned int wait)
{
    file_lock* fl = *pos;
    *pos = fl->fl_next;
    fl->fl_next = nullptr;
    if (fl->fl_nextlink)
        fl->fl_nextlink->fl_prevlink = fl->fl_prevlink;
    if (fl->fl_prevlink)
        fl->fl_prevlink->fl_nextlink = fl->fl_nextlink;
    else
        file_lock_table = fl->fl_nextlink;
    fl->fl_nextlink = fl->fl_prevlink = nullptr;
    locks_wake_up_blocks(fl, wait);
    locks_free_lock(fl);
}

inode* file_inode(file* f) { return f->f_dentry->d_inode; }

// Sleeps until the blocker lets the request go (or a signal comes); the
// request is off every ring on return.
void locks_block_and_sleep(file_lock* blocker, file_lock* request)
{
    locks_insert_block(blocker, request);
    interruptible_sleep_on(&request->fl_wait);
    locks_delete_block(blocker, request);
}

}  // namespace

int posix_make_lock(file* f, file_lock* fl, const flock64* l)
{
    memset(fl, 0, sizeof(*fl));
    if (l->l_type < F_RDLCK || l->l_type > F_UNLCK)
        return -EINVAL;
    long long start;
    switch (l->l_whence) {
    case 0:
        start = 0;
        break;
    case 1:
        start = f->f_pos;
        break;
    case 2:
        start = file_inode(f)->i_size;
        break;
    default:
        return -EINVAL;
    }
    // A range that runs past the largest position is refused, not wrapped.
    if (__builtin_add_overflow(start, l->l_start, &start))
        return -EINVAL;
    if (start < 0 || start > OFFSET_MAX || l->l_len < 0)
        return -EINVAL;
    long long end = OFFSET_MAX;
    if (l->l_len > 0) {
        if (__builtin_add_overflow(start, l->l_len - 1, &end) || end > OFFSET_MAX)
            return -EINVAL;
    }
    fl->fl_type = static_cast<unsigned char>(l->l_type);
    fl->fl_start = static_cast<lock_off_t>(start);
    fl->fl_end = static_cast<lock_off_t>(end);
    fl->fl_flags = FL_POSIX;
    fl->fl_owner = current->files;
    fl->fl_pid = static_cast<unsigned>(current->pid);
    fl->fl_file = f;
    return 0;
}

int flock_make_lock(file* f, file_lock* fl, unsigned int cmd)
{
    memset(fl, 0, sizeof(*fl));
    if (!f->f_dentry)
        return -EINVAL;
    switch (cmd & ~LOCK_NB) {
    case LOCK_SH:
        fl->fl_type = F_RDLCK;
        break;
    case LOCK_EX:
        fl->fl_type = F_WRLCK;
        break;
    case LOCK_UN:
        fl->fl_type = F_UNLCK;
        break;
    default:
        return -EINVAL;
    }
    fl->fl_flags = FL_FLOCK;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_file = f;
    return 0;
}

// Follows "owner B waits for a lock held by owner C" links from the
// blocking lock's owner; a ring back to the requester is a deadlock. The
// walk takes at most as many steps as there are locks, so a ring among
// other owners cannot hold it.
int posix_locks_deadlock(const file_lock* request, const file_lock* blocker)
{
    files_table* owner = blocker->fl_owner;
    unsigned int pid = blocker->fl_pid;
    int budget = 0;
    for (file_lock* fl = file_lock_table; fl; fl = fl->fl_nextlink)
        budget++;
    for (;;) {
        if (owner == request->fl_owner && pid == request->fl_pid)
            return 1;
        if (budget-- <= 0)
            return 0;
        file_lock* found = nullptr;
        for (file_lock* fl = file_lock_table; fl && !found; fl = fl->fl_nextlink) {
            if (!fl->fl_owner || !fl->fl_nextblock)
                continue;
            for (file_lock* w = fl->fl_nextblock; w != fl; w = w->fl_nextblock) {
                if (w->fl_owner == owner && w->fl_pid == pid) {
                    found = fl;
                    break;
                }
            }
        }
        if (!found)
            return 0;
        if (locks_same_owner(found, request))
            return 1;
        owner = found->fl_owner;
        pid = found->fl_pid;
    }
}

file_lock* posix_test_lock(file* f, file_lock* request)
{
    for (file_lock* fl = file_inode(f)->i_flock; fl; fl = fl->fl_next)
        if (posix_locks_conflict(request, fl))
            return fl;
    return nullptr;
}

void posix_block_lock(file_lock* blocker, file_lock* waiter) { locks_insert_block(blocker, waiter); }

void posix_unblock_lock(file_lock* waiter) { locks_unlink_block(waiter); }

int posix_lock_file(file* f, file_lock* caller, unsigned int wait)
{
    inode* i = file_inode(f);
    file_lock* new_fl = locks_alloc_lock();
    file_lock* new_fl2 = locks_alloc_lock();
    file_lock* left = nullptr;
    file_lock* right = nullptr;
    file_lock** before;
    file_lock* fl;
    bool added = false;
    int error = -ENOLCK;
    if (!new_fl || !new_fl2)
        goto out;

    if (caller->fl_type != F_UNLCK) {
    repeat:
        for (fl = i->i_flock; fl; fl = fl->fl_next) {
            if (!posix_locks_conflict(caller, fl))
                continue;
            error = -EAGAIN;
            if (!wait)
                goto out;
            error = -EDEADLK;
            if (posix_locks_deadlock(caller, fl))
                goto out;
            error = -ERESTARTSYS;
            if (signal_pending(current))
                goto out;
            locks_block_and_sleep(fl, caller);
            goto repeat;
        }
    }

    // Skip to the first record lock of this owner.
    before = &i->i_flock;
    while ((fl = *before) && (!(fl->fl_flags & FL_POSIX) || !locks_same_owner(caller, fl)))
        before = &fl->fl_next;

    // Walk this owner's locks (in ascending order of start). Widened
    // arithmetic: a range may end at OFFSET_MAX.
    while ((fl = *before) && (fl->fl_flags & FL_POSIX) && locks_same_owner(caller, fl)) {
        if (caller->fl_type == fl->fl_type) {
            // Same type: adjacent or overlapping ranges become one.
            // Widened or guarded: a range may start at 0 or end at
            // OFFSET_MAX, where one more or one less would wrap.
            if (caller->fl_start > 0 && fl->fl_end < caller->fl_start - 1)
                goto next_lock;
            if (caller->fl_end < OFFSET_MAX && fl->fl_start > caller->fl_end + 1)
                break;
            if (fl->fl_start > caller->fl_start)
                fl->fl_start = caller->fl_start;
            else
                caller->fl_start = fl->fl_start;
            if (fl->fl_end < caller->fl_end)
                fl->fl_end = caller->fl_end;
            else
                caller->fl_end = fl->fl_end;
            if (added) {
                locks_delete_lock(before, 0);
                continue;
            }
            caller = fl;
            added = true;
        } else {
            if (fl->fl_end < caller->fl_start)
                goto next_lock;
            if (fl->fl_start > caller->fl_end)
                break;
            if (caller->fl_type == F_UNLCK)
                added = true;
            if (fl->fl_start < caller->fl_start)
                left = fl;
            if (fl->fl_end > caller->fl_end) {
                right = fl;
                break;
            }
            if (fl->fl_start >= caller->fl_start) {
                // Wholly inside the request: gone, or turned into it.
                if (added) {
                    locks_delete_lock(before, 0);
                    continue;
                }
                locks_wake_up_blocks(fl, 0);
                fl->fl_start = caller->fl_start;
                fl->fl_end = caller->fl_end;
                fl->fl_type = caller->fl_type;
                fl->fl_private[0] = caller->fl_private[0];
                fl->fl_private[1] = caller->fl_private[1];
                caller = fl;
                added = true;
            }
        }
    next_lock:
        before = &fl->fl_next;
    }

    error = 0;
    if (!added) {
        if (caller->fl_type == F_UNLCK)
            goto out;
        locks_copy_lock(new_fl, caller);
        locks_insert_lock(before, new_fl);
        new_fl = nullptr;
    }
    if (right) {
        if (left == right) {
            // The request lies inside one old lock: it splits in two.
            left = new_fl2;
            new_fl2 = nullptr;
            locks_copy_lock(left, right);
            locks_insert_lock(before, left);
        }
        right->fl_start = caller->fl_end + 1;
        locks_wake_up_blocks(right, 0);
    }
    if (left) {
        left->fl_end = caller->fl_start - 1;
        locks_wake_up_blocks(left, 0);
    }
out:
    if (new_fl)
        kfree(new_fl);
    if (new_fl2)
        kfree(new_fl2);
    return error;
}

int flock_lock_file(file* f, file_lock* caller, unsigned int wait)
{
    inode* i = file_inode(f);
    bool unlock = caller->fl_type == F_UNLCK;
    file_lock* new_fl = nullptr;
    file_lock** before;
    file_lock* fl;
    int error;

    if (!unlock) {
        error = -ENOLCK;
        new_fl = locks_alloc_lock();
        if (!new_fl)
            goto out;
        locks_copy_lock(new_fl, caller);
    }
    error = 0;

search:
    // This file record's lock, among the whole-file locks at the front.
    before = &i->i_flock;
    while ((fl = *before) && (fl->fl_flags & FL_FLOCK)) {
        if (fl->fl_file == caller->fl_file) {
            if (fl->fl_type == caller->fl_type)
                goto out;
            // A change of type gives the old lock up first, and yields
            // to its waiters; the list may have changed meanwhile.
            locks_delete_lock(before, !unlock);
            if (!unlock)
                goto search;
            break;
        }
        before = &fl->fl_next;
    }
    if (unlock)
        goto out;

    for (;;) {
        error = -ERESTARTSYS;
        if (signal_pending(current))
            goto out;
        for (fl = i->i_flock; fl && (fl->fl_flags & FL_FLOCK); fl = fl->fl_next)
            if (flock_locks_conflict(new_fl, fl))
                break;
        if (!fl || !(fl->fl_flags & FL_FLOCK)) {
            locks_insert_lock(&i->i_flock, new_fl);
            new_fl = nullptr;
            error = 0;
            goto out;
        }
        error = -EAGAIN;
        if (!wait)
            goto out;
        locks_block_and_sleep(fl, new_fl);
    }
out:
    if (new_fl)
        kfree(new_fl);
    return error;
}

namespace {

// Deletes every lock of the file's inode that matches (without waiting).
// A file system with its own lock table hears of each as an unlock, which
// may sleep: the walk then starts again at the head.
template <typename Match>
void locks_remove_matching(file* f, Match match)
{
    inode* i = file_inode(f);
repeat:
    for (file_lock** before = &i->i_flock; *before;) {
        file_lock* fl = *before;
        if (!match(fl)) {
            before = &fl->fl_next;
            continue;
        }
        file_lock unlock_copy;
        locks_copy_lock(&unlock_copy, fl);
        locks_delete_lock(before, 0);
        if (f->f_op && f->f_op->lock) {
            unlock_copy.fl_type = F_UNLCK;
            f->f_op->lock(f, F_SETLK, &unlock_copy);
            goto repeat;
        }
    }
}

}  // namespace

void locks_remove_posix(file* f, files_table* owner)
{
    locks_remove_matching(f, [owner](const file_lock* fl) { return (fl->fl_flags & FL_POSIX) && fl->fl_owner == owner; });
}

void locks_remove_flock(file* f)
{
    if (!f->f_dentry || !f->f_dentry->d_inode)
        return;
    locks_remove_matching(f, [f](const file_lock* fl) { return (fl->fl_flags & FL_FLOCK) && fl->fl_file == f; });
}

int locks_mandatory_locked(inode* i)
{
    files_table* owner = current->files;
    for (file_lock* fl = i->i_flock; fl; fl = fl->fl_next)
        if ((fl->fl_flags & FL_POSIX) && fl->fl_owner != owner)
            return -EAGAIN;
    return 0;
}

int locks_mandatory_area(int read_write, inode* i, file* f, s64 offset, size_t count)
{
    // Nothing to read or write, nothing in the way.
    if (!count)
        return 0;
    file_lock tfl;
    memset(&tfl, 0, sizeof(tfl));
    tfl.fl_file = f;
    tfl.fl_flags = FL_POSIX | FL_ACCESS;
    tfl.fl_owner = current->files;
    tfl.fl_pid = static_cast<unsigned>(current->pid);
    tfl.fl_type = read_write == 2 ? F_WRLCK : F_RDLCK;
    // Lock ranges end at OFFSET_MAX; a longer file position is clamped.
    s64 last = offset + static_cast<s64>(count) - 1;
    tfl.fl_start = static_cast<lock_off_t>(offset > OFFSET_MAX ? OFFSET_MAX : offset < 0 ? 0 : offset);
    tfl.fl_end = static_cast<lock_off_t>(last > OFFSET_MAX ? OFFSET_MAX : last);

repeat:
    for (file_lock* fl = i->i_flock; fl; fl = fl->fl_next) {
        if (!posix_locks_conflict(&tfl, fl))
            continue;
        if (f && (f->f_flags & O_NONBLOCK))
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (posix_locks_deadlock(&tfl, fl))
            return -EDEADLK;
        locks_block_and_sleep(fl, &tfl);
        if (signal_pending(current))
            return -ERESTARTSYS;
        // The mode may have changed while we slept.
        if (!MANDATORY_LOCK(i))
            return 0;
        goto repeat;
    }
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(file_lock_table);
EXPORT_SYMBOL(posix_lock_file);
EXPORT_SYMBOL(posix_test_lock);
EXPORT_SYMBOL(posix_block_lock);
EXPORT_SYMBOL(posix_unblock_lock);
}  // namespace
