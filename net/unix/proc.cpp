// /proc/net/unix: one line per Unix sock, bucket by bucket.
#include "unix_internal.h"
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/net.h>
#include <vemox/string.h>
#include <asm/page.h>

namespace {

// One sock's line, at most 60 bytes of fields and the longest name.
int unix_proc_line(char* line, sock* s)
{
    socket* sock = s->socket;
    int state = sock ? sock->state : (s->state == TCP_ESTABLISHED ? SS_CONNECTED : SS_DISCONNECTING);
    int len = sprintf(line, "%p: %08X %08X %08lX %04X %02X %5ld", static_cast<void*>(s),
                      (unsigned)atomic_read(&s->user_count), 0u, sock ? (unsigned long)sock->flags : 0ul,
                      (unsigned)s->type, (unsigned)state, sock ? (long)sock->inode->i_ino : 0l);
    if (unix_address* addr = unix_sk(s)->addr) {
        line[len++] = ' ';
        int namelen = addr->len - sizeof(short);
        memcpy(line + len, addr->name->sun_path, namelen);
        if (unix_abstract(s))
            line[len] = '@';
        else
            namelen--;  // the path's terminating zero
        len += namelen;
    }
    line[len++] = '\n';
    return len;
}

}  // namespace

int unix_read_proc(char* buffer, char** start, off_t offset, int length, int* eof, void*)
{
    int len = sprintf(buffer, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    off_t begin = 0;
    off_t pos = len;
    if (pos <= offset) {
        len = 0;
        begin = pos;
    }
    char line[64 + sizeof(sockaddr_un)];
    bool all = true;
    for (int i = 0; i <= UNIX_HASH_SIZE && all; i++) {
        for (struct sock* s = unix_socket_table[i]; s; s = s->next) {
            if (pos > offset + length) {
                all = false;
                break;
            }
            int n = unix_proc_line(line, s);
            // The page holds the window and at most what runs past it;
            // a line that would not fit waits for the next read.
            if (len + n > (int)PAGE_SIZE) {
                all = false;
                break;
            }
            memcpy(buffer + len, line, n);
            len += n;
            pos = begin + len;
            if (pos <= offset) {
                len = 0;
                begin = pos;
            }
        }
    }
    if (all)
        *eof = 1;
    *start = buffer + (offset - begin);
    len -= offset - begin;
    if (len > length)
        len = length;
    if (len < 0)
        len = 0;
    return len;
}
