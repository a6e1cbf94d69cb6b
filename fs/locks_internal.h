// Helpers of the file-lock code that the system-call side and the host
// tests share with it.
#pragma once
#include <vemox/locks.h>

// Builds a record-lock request from the user's record: 0, or -22 for a bad
// type or whence, a start before the file, a negative length or an end
// that does not fit.
int posix_make_lock(file* f, file_lock* fl, const flock64* l);
// Builds a whole-file request from flock's command: 0 or -22.
int flock_make_lock(file* f, file_lock* fl, unsigned int cmd);
// Non-zero when blocking the request on blocker would close a ring of
// owners waiting for each other.
int posix_locks_deadlock(const file_lock* request, const file_lock* blocker);
// Applies a whole-file request; sleeps when wait is non-zero.
int flock_lock_file(file* f, file_lock* request, unsigned int wait);
