// The upper-protocol table: 32 buckets of handler records by protocol
// number & 31. Within a bucket a record carries the copy flag exactly when
// a later record has the same protocol number, so that only the last
// handler of a number may be given the received buffer itself.
//
// Locking: readers in the network bottom half take no lock; callers of
// the two writers hold bottom halves off, and a record is linked only once
// it points onwards.
#include <vemox/protocol.h>

extern "C" {
inet_protocol* inet_protos[MAX_INET_PROTOS];
}

void inet_add_protocol(inet_protocol* prot)
{
    unsigned hash = prot->protocol & (MAX_INET_PROTOS - 1);
    prot->next = inet_protos[hash];
    prot->copy = 0;
    for (inet_protocol* p = prot->next; p; p = p->next) {
        if (p->protocol == prot->protocol) {
            prot->copy = 1;
            break;
        }
    }
    __asm__ __volatile__("" ::: "memory");
    inet_protos[hash] = prot;
}

int inet_del_protocol(inet_protocol* prot)
{
    unsigned hash = prot->protocol & (MAX_INET_PROTOS - 1);
    if (inet_protos[hash] == prot) {
        inet_protos[hash] = prot->next;
        return 0;
    }
    // The nearest earlier record of the same number loses its copy flag
    // when the removed one was the last of that number.
    inet_protocol* nearest = nullptr;
    for (inet_protocol* p = inet_protos[hash]; p; p = p->next) {
        if (p->protocol == prot->protocol)
            nearest = p;
        if (p->next == prot) {
            p->next = prot->next;
            if (!prot->copy && nearest)
                nearest->copy = 0;
            return 0;
        }
    }
    return -1;
}
