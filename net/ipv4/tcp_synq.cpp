// A listener's SYN queue: requests in arrival order, singly linked, with a
// pointer to the last link so that appending is immediate.
#include <vemox/tcp.h>

void tcp_synq_queue(tcp_conn* tp, open_request* req)
{
    req->next = nullptr;
    *tp->syn_queue_tail = req;
    tp->syn_queue_tail = &req->next;
}

void tcp_synq_unlink(tcp_conn* tp, open_request* req, open_request* prev)
{
    open_request** link = prev ? &prev->next : &tp->syn_queue_head;
    *link = req->next;
    if (tp->syn_queue_tail == &req->next)
        tp->syn_queue_tail = link;
    req->next = nullptr;
}
