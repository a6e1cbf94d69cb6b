// Unix sockets whose files are in flight inside messages, and the collector
// that frees messages holding sockets no process can reach any more: two
// sockets holding each other's file in unread messages, with both
// descriptors closed, would otherwise never be freed.
//
// Mark and sweep under the big kernel lock: the roots are socks with a file
// reference outside messages; marking follows the files queued on a
// reachable sock and the server sides of its pending connections; the
// sweep frees every message with files queued on an unreachable sock.
// Freeing closes files and so releases socks, whose own collection returns
// at once: the collector never nests.
//
// A collection also runs when a descriptor's close leaves a socket's file
// referenced only from messages: a cycle may have become garbage then with
// no sock released, and a name it holds would keep its file system busy
// until some unrelated release.
#include "unix_internal.h"
#include <vemox/fs.h>
#include <vemox/net.h>

namespace {

sock* gc_current;  // the stack's top; set to the end marker by each collection
int in_unix_gc;
// A file whose descriptor is being closed: that reference no longer counts.
file* gc_closing;

bool unix_marked(sock* sk) { return unix_sk(sk)->gc_link != nullptr; }

void maybe_mark_and_push(sock* sk)
{
    if (unix_marked(sk))
        return;
    unix_sk(sk)->gc_link = gc_current;
    gc_current = sk;
}

sock* pop_stack()
{
    struct sock* sk = gc_current;
    gc_current = unix_sk(sk)->gc_link;
    return sk;
}

template <typename F>
void for_each_unix_sock(F f)
{
    for (struct sock* head : unix_socket_table)
        for (struct sock* s = head; s; s = s->next)
            f(s);
}

// The first reachable sock found is handed back to be walked in place of
// the current one; the others go on the stack.
void found(sock* sk, sock** first)
{
    if (!*first)
        *first = sk;
    else
        maybe_mark_and_push(sk);
}

}  // namespace

sock* unix_get_socket(file* fp)
{
    inode* i = fp->f_dentry ? fp->f_dentry->d_inode : nullptr;
    if (!i || !i->i_sock)
        return nullptr;
    socket* s = socki_lookup(i);
    if (!s->sock || !s->ops || s->ops->family != AF_UNIX)
        return nullptr;
    return s->sock;
}

void unix_inflight(file* fp)
{
    if (struct sock* s = unix_get_socket(fp))
        unix_sk(s)->inflight++;
}

void unix_notinflight(file* fp)
{
    if (struct sock* s = unix_get_socket(fp))
        unix_sk(s)->inflight--;
}

void unix_gc()
{
    if (in_unix_gc)
        return;
    in_unix_gc = 1;
    gc_current = unix_gc_end();

    for_each_unix_sock([](sock* s) { unix_sk(s)->gc_link = nullptr; });

    // Roots: some reference to the file lives outside messages.
    for_each_unix_sock([](sock* s) {
        socket* sock = s->socket;
        if (!sock || !sock->file)
            return;
        int outside = int(sock->file->f_count) - (sock->file == gc_closing ? 1 : 0);
        if (outside > unix_sk(s)->inflight)
            maybe_mark_and_push(s);
    });

    while (gc_current != unix_gc_end()) {
        struct sock* x = pop_stack();
        while (x) {
            struct sock* first = nullptr;
            // The big kernel lock keeps senders out and bottom halves
            // never touch Unix queues: the links are read unlocked.
            for (sk_buff* skb = x->recv_queue.next; skb != skb_queue_end(&x->recv_queue); skb = skb->next) {
                if (scm_file_list* fpl = UNIXCB(skb)->fp) {
                    for (int i = 0; i < fpl->count; i++)
                        if (struct sock* sk = unix_get_socket(fpl->fp[i]))
                            found(sk, &first);
                }
                if ((UNIXCB(skb)->attr & MSG_SYN) && !skb->sk->dead)
                    found(skb->sk, &first);
            }
            x = nullptr;
            if (first && !unix_marked(first)) {
                unix_sk(first)->gc_link = unix_gc_end();
                x = first;
            }
        }
    }

    skb_queue hitlist;
    skb_queue_head_init(&hitlist);
    for_each_unix_sock([&hitlist](sock* s) {
        if (unix_marked(s))
            return;
        sk_buff* skb = s->recv_queue.next;
        while (skb != skb_queue_end(&s->recv_queue)) {
            sk_buff* next = skb->next;
            if (UNIXCB(skb)->fp) {
                skb_unlink(skb);
                skb_queue_tail(&hitlist, skb);
            }
            skb = next;
        }
    });
    while (sk_buff* skb = skb_dequeue(&hitlist))
        kfree_skb(skb);

    in_unix_gc = 0;
}

void unix_descriptor_closing(file* fp)
{
    struct sock* s = unix_get_socket(fp);
    // Only when what stays after this close is all in flight can a cycle
    // have become garbage without any sock being released.
    if (!s || !unix_sk(s)->inflight || int(fp->f_count) - 1 > unix_sk(s)->inflight)
        return;
    gc_closing = fp;
    unix_gc();
    gc_closing = nullptr;
}
