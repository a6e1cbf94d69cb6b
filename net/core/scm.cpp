// Control messages: passing open files and credentials beside the data.
// On sending, the control buffer is a kernel copy; on receiving it is the
// user's buffer, written through the user-copy helpers.
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/net.h>
#include <vemox/scm.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace {

// Credentials naming someone else need the matching privilege.
int scm_check_creds(const scm_creds* creds)
{
    if (creds->pid != current->pid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (creds->uid != (int)current->uid && creds->uid != (int)current->euid &&
        creds->uid != (int)current->suid && !capable(CAP_SETUID))
        return -EPERM;
    if (creds->gid != (int)current->gid && creds->gid != (int)current->egid &&
        creds->gid != (int)current->sgid && !capable(CAP_SETGID))
        return -EPERM;
    return 0;
}

}  // namespace

int scm_fp_copy(cmsghdr* cmsg, scm_file_list** fplp)
{
    int num = (int)(cmsg->cmsg_len - sizeof(cmsghdr)) / (int)sizeof(int);
    if (num <= 0)
        return 0;
    if (num > SCM_MAX_FD)
        return -EINVAL;

    scm_file_list* fpl = *fplp;
    if (!fpl) {
        fpl = static_cast<scm_file_list*>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
        if (!fpl)
            return -ENOMEM;
        *fplp = fpl;
        fpl->count = 0;
    }
    if (fpl->count + num > SCM_MAX_FD)
        return -EINVAL;

    // Each descriptor takes one reference; files already added stay in the
    // list when a later one is bad.
    auto* fdp = reinterpret_cast<int*>(CMSG_DATA(cmsg));
    for (int i = 0; i < num; i++) {
        int fd = fdp[i];
        file* f;
        if (fd < 0 || !(f = fcheck(fd)))
            return -EBADF;
        f->f_count++;
        fpl->fp[fpl->count++] = f;
    }
    return num;
}

void __scm_destroy(scm_cookie* scm)
{
    scm_file_list* fpl = scm->fp;
    if (!fpl)
        return;
    scm->fp = nullptr;
    for (int i = fpl->count - 1; i >= 0; i--)
        fput(fpl->fp[i]);
    kfree(fpl);
}

int __scm_send(socket*, msghdr* msg, scm_cookie* p)
{
    int err = 0;
    auto* base = static_cast<unsigned char*>(msg->msg_control);
    unsigned int total = msg->msg_controllen;

    for (unsigned int off = 0; off + sizeof(cmsghdr) <= total;) {
        auto* cmsg = reinterpret_cast<cmsghdr*>(base + off);
        if (cmsg->cmsg_len < sizeof(cmsghdr) || cmsg->cmsg_len > total - off) {
            err = -EINVAL;
            goto error;
        }
        if (cmsg->cmsg_level == SOL_SOCKET) {
            switch (cmsg->cmsg_type) {
            case SCM_RIGHTS:
                err = scm_fp_copy(cmsg, &p->fp);
                if (err < 0)
                    goto error;
                break;
            case SCM_IDENTITY:
                if (cmsg->cmsg_len != CMSG_LEN(sizeof(scm_creds))) {
                    err = -EINVAL;
                    goto error;
                }
                memcpy(&p->creds, CMSG_DATA(cmsg), sizeof(scm_creds));
                err = scm_check_creds(&p->creds);
                if (err)
                    goto error;
                break;
            default:
                err = -EINVAL;
                goto error;
            }
        }
        // The next header must end within the buffer; a length near the
        // top of the range must not wrap the offset.
        unsigned int step = CMSG_ALIGN(cmsg->cmsg_len);
        if (step > total - off)
            break;
        off += step;
    }

    if (p->fp && !p->fp->count) {
        kfree(p->fp);
        p->fp = nullptr;
    }
    if (msg->msg_flags & MSG_CTLIGNORE) {
        err = -EINVAL;
        goto error;
    }
    return 0;

error:
    __scm_destroy(p);
    return err;
}

int put_cmsg(msghdr* msg, int level, int type, int len, const void* data)
{
    auto* cm = static_cast<cmsghdr*>(msg->msg_control);
    if (!cm || msg->msg_controllen < sizeof(cmsghdr)) {
        msg->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    unsigned int cmlen = CMSG_LEN(len);
    if (msg->msg_controllen < cmlen) {
        msg->msg_flags |= MSG_CTRUNC;
        cmlen = msg->msg_controllen;
    }
    cmsghdr cmhdr = {cmlen, level, type};
    if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
        return -EFAULT;
    if (copy_to_user(CMSG_DATA(cm), data, cmlen - sizeof(cmsghdr)))
        return -EFAULT;
    unsigned int step = CMSG_SPACE(len);
    if (step > msg->msg_controllen)
        step = msg->msg_controllen;
    msg->msg_control = reinterpret_cast<char*>(cm) + step;
    msg->msg_controllen -= step;
    return 0;
}

void scm_detach_fds(msghdr* msg, scm_cookie* scm)
{
    auto* cm = static_cast<cmsghdr*>(msg->msg_control);
    int fdmax = msg->msg_controllen < sizeof(cmsghdr)
                    ? 0
                    : (int)(msg->msg_controllen - sizeof(cmsghdr)) / (int)sizeof(int);
    file** fp = scm->fp->fp;
    int fdnum = scm->fp->count;
    int* cmfptr = reinterpret_cast<int*>(cm ? CMSG_DATA(cm) : nullptr);
    int i = 0;

    if (fdnum < fdmax)
        fdmax = fdnum;
    for (; i < fdmax; i++, cmfptr++) {
        // No free descriptor or a fault stops here: what is left is closed.
        int new_fd = get_unused_fd();
        if (new_fd < 0)
            break;
        if (put_user(new_fd, cmfptr)) {
            put_unused_fd(new_fd);
            break;
        }
        // The list keeps its reference; the installed file gets its own.
        fp[i]->f_count++;
        fd_install(new_fd, fp[i]);
    }

    // The header reports every descriptor installed, also when a later one
    // could not be: the receiver must learn of each descriptor it now holds.
    if (i > 0) {
        int cmlen = CMSG_LEN(i * sizeof(int));
        cmsghdr hdr = {(unsigned)cmlen, SOL_SOCKET, SCM_RIGHTS};
        if (copy_to_user(cm, &hdr, sizeof(hdr)) == 0) {
            msg->msg_control = reinterpret_cast<char*>(msg->msg_control) + cmlen;
            msg->msg_controllen -= cmlen;
        }
    }
    if (i < fdnum)
        msg->msg_flags |= MSG_CTRUNC;

    // Installed files keep the reference taken above; the rest are closed.
    __scm_destroy(scm);
}

scm_file_list* scm_fp_dup(scm_file_list* fpl)
{
    if (!fpl)
        return nullptr;
    auto* n = static_cast<scm_file_list*>(kmalloc(sizeof(scm_file_list), GFP_KERNEL));
    if (n) {
        memcpy(n, fpl, sizeof(*n));
        for (int i = 0; i < fpl->count; i++)
            fpl->fp[i]->f_count++;
    }
    return n;
}
