// System V IPC: start-up and the access check the three facilities share.
#include <vemox/capability.h>
#include <vemox/init_entries.h>
#include <vemox/ipc.h>
#include <vemox/sched.h>
#include <vemox/sys.h>
#include <vemox/timer.h>

void ipc_init()
{
    sem_init();
    msg_init();
    shm_init();
}

bool ipc_owner(const ipc_permissions* ipcp)
{
    return current->euid == ipcp->cuid || current->euid == ipcp->uid;
}

bool ipc_may_change(const ipc_permissions* ipcp) { return ipc_owner(ipcp) || capable(CAP_SYS_ADMIN); }

void ipc_set_perm(ipc_permissions* ipcp, const ipc_permissions* in)
{
    ipcp->uid = in->uid;
    ipcp->gid = in->gid;
    ipcp->mode = static_cast<unsigned short>((ipcp->mode & ~0x1ff) | (in->mode & 0x1ff));
}

int ipcperms(ipc_permissions* ipcp, short flag)
{
    bool owner = ipc_owner(ipcp);
    bool group = !owner && (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid));
    if (ipc_mode_allows(ipcp->mode, flag, owner, group))
        return 0;
    // capable marks the task as having used its privilege.
    return capable(CAP_IPC_OWNER) ? 0 : -1;
}

int ipc_now() { return int(xtime.tv_sec); }
