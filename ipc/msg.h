// Message queues: the queue and message records and the receive rule.
#pragma once
#include <vemox/ipc.h>
#include <vemox/wait.h>

constexpr int MSGMNI = 512;    // queues
constexpr int MSGMAX = 4056;   // bytes in one message
constexpr int MSGMNB = 16384;  // default and ordinary largest capacity
constexpr int MSGQMAX = 1024;  // messages in one queue

struct msg_header {
    msg_header* next;
    int type;  // above 0
    char* text;
    int stime;
    short size;
};
static_assert(sizeof(msg_header) == 20 || sizeof(void*) != 4);

struct msg_queue {
    ipc_permissions perm;
    msg_header* first;
    msg_header* last;
    int stime, rtime, ctime;
    waitqueue* wwait;  // senders waiting for room
    waitqueue* rwait;  // receivers waiting for a message
    unsigned short cbytes, qnum, qbytes;
    unsigned short lspid, lrpid;
    unsigned short pad;
};
static_assert(sizeof(msg_queue) == 56 || sizeof(void*) != 4);
static_assert(sizeof(msg_queue) == sizeof(msg_status) || sizeof(void*) != 4);

// The message msgrcv takes for the wanted type, or null:
// 0 the first; above 0 the first of that type (with MSG_EXCEPT the first of
// another); below 0 the earliest of the lowest type when that is at most
// -wanted.
inline msg_header* msg_choose(msg_header* first, long wanted, int flags)
{
    if (wanted == 0)
        return first;
    if (wanted > 0) {
        bool except = flags & MSG_EXCEPT;
        for (msg_header* m = first; m; m = m->next)
            if ((m->type == wanted) != except)
                return m;
        return nullptr;
    }
    msg_header* best = nullptr;
    for (msg_header* m = first; m; m = m->next)
        if (!best || m->type < best->type)
            best = m;
    return best && static_cast<long long>(best->type) <= -static_cast<long long>(wanted) ? best : nullptr;
}
