// Files that asked for asynchronous notification: a list kept by the
// driver or socket that signals them.
#pragma once

struct file;
struct fown_struct;

constexpr int FASYNC_MAGIC = 0x4601;

struct fasync_struct {
    int magic;
    int fa_fd;  // the descriptor given when notification was switched on
    fasync_struct* fa_next;
    file* fa_file;  // whose owner is signalled
};
static_assert(sizeof(fasync_struct) == 16 || sizeof(void*) != 4);

// Signals the owner of every file on the list; reason is the poll band's
// code (0..6).
void kill_fasync(fasync_struct* fa, int sig, int reason);
// The same for activity without a reason code.
void kill_fasync(fasync_struct* fa, int sig);
// Adds (on) or removes a file on a list: 1 when the list changed, 0 when
// not (an added file already there gets the new descriptor), -ENOMEM.
int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp);
void send_sigio(fown_struct* fown, fasync_struct* fa, int reason);
