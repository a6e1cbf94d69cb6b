// The supervisor's clean-up of System V IPC: the workers' queues, sets and
// segments outlive them, and a segment keeps its pages until it is removed.
// Each table is walked slot by slot up to the highest slot in use, which
// the table's own *_INFO request answers: the tables are far larger than
// the few slots a short run fills.
#include "fuzz.h"
#include <uapi/ipc.h>

namespace fuzz {

namespace {

long ipc(unsigned call, long first, long second, long third, const void* ptr)
{
    return __syscall6(NR_sys_ipc, long(call), first, second, third, long(ptr), 0);
}

// The control request of a kind: sets take their argument through a word
// that holds it, and the command in another place.
long ctl(unsigned call, long id, int cmd, void* buf)
{
    if (call == SEMCTL) {
        unsigned long arg = (unsigned long)buf;
        return ipc(SEMCTL, id, 0, cmd, &arg);
    }
    return ipc(call, id, cmd, 0, buf);
}

}  // namespace

ipc_left ipc_count()
{
    ipc_left l = {-1, -1, -1, -1, -1};
    msg_limits m;
    if (ctl(MSGCTL, 0, MSG_INFO, &m) >= 0)
        l.queues = m.msgpool;
    sem_limits s;
    if (ctl(SEMCTL, 0, SEM_INFO, &s) >= 0)
        l.sets = s.semusz;
    shm_usage u;
    if (ctl(SHMCTL, 0, SHM_INFO, &u) >= 0) {
        l.segments = u.used_ids;
        l.shm_resident = u.shm_rss;
        l.shm_swapped = u.shm_swp;
    }
    return l;
}

void remove_ipc()
{
    static const struct {
        unsigned call;
        int info, stat;
    } kinds[] = {{SEMCTL, SEM_INFO, SEM_STAT}, {MSGCTL, MSG_INFO, MSG_STAT}, {SHMCTL, SHM_INFO, SHM_STAT}};
    // Room for the largest of the records these requests fill.
    static long record[64];
    for (const auto& k : kinds) {
        long highest = ctl(k.call, 0, k.info, record);
        for (long slot = 0; slot <= highest; slot++) {
            long id = ctl(k.call, slot, k.stat, record);
            if (id >= 0)
                ctl(k.call, id, IPC_RMID, nullptr);
        }
    }
}

}  // namespace fuzz
