// Control messages beside the data: open files passed between processes
// and the sender's credentials. The socket layer fills a cookie on every
// send (from the control buffer, a kernel copy) and empties it on every
// receive (into the control buffer, a user pointer).
#pragma once
#include <vemox/types.h>
#include <uapi/socket.h>

struct file;
struct socket;

constexpr int SCM_MAX_FD = 255;

struct scm_file_list {
    int count;
    file* fp[SCM_MAX_FD];
};
static_assert(sizeof(scm_file_list) == 1024 || sizeof(void*) != 4);

// Per call, on the caller's stack, zeroed at the start.
struct scm_cookie {
    scm_creds creds;
    scm_file_list* fp;
};

int __scm_send(socket* sock, msghdr* msg, scm_cookie* scm);
void __scm_destroy(scm_cookie* scm);
int put_cmsg(msghdr* msg, int level, int type, int len, const void* data);
void scm_detach_fds(msghdr* msg, scm_cookie* scm);
int scm_fp_copy(cmsghdr* cmsg, scm_file_list** fplp);
scm_file_list* scm_fp_dup(scm_file_list* fpl);
