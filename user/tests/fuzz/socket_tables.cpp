// The socket tables of /proc/net (tcp, udp, raw), as the supervisor judges
// them: each is a walk of its protocol's socket list, so a list that loops
// (a sock linked after itself) never ends and one sock listed twice is
// the same fault seen sooner; and once every worker is gone and the
// closing connections have run out, each table and the in-use counts of
// /proc/net/sockstat are back where they were before the run (a freed sock
// left on a list stays listed, or a sock cut off it no longer counts). TCP
// is also read by state: a connection whose close never ends (FINs resent
// for ever, a window never opened again) stays listed in its state, and one
// closing with no timer left to send what it still owes stays so for good.
#include "fuzz.h"
#include "../tcp_table.h"

namespace fuzz {

namespace {

const char* const table_files[socket_table_count] = {"/proc/net/tcp", "/proc/net/udp", "/proc/net/raw"};
const char* const sockstat_names[socket_table_count] = {"TCP", "UDP", "RAW"};

// Far more lines than the workers can make socks (and TIME-WAIT buckets):
// a table that reads on past this loops.
constexpr long TABLE_LIMIT = 1 << 20;
char table[TABLE_LIMIT + 1];

// The inodes of the socks listed with a socket file.
constexpr int MAX_INODES = 2048;
unsigned long inodes[MAX_INODES];

long read_table(const char* path)
{
    int fd = int(__syscall(NR_sys_open, long(path), 0));
    if (fd < 0)
        return -1;
    long len = 0, n;
    while (len < TABLE_LIMIT && (n = __syscall(NR_sys_read, fd, long(table + len), TABLE_LIMIT - len)) > 0)
        len += n;
    __syscall(NR_sys_close, fd);
    table[len] = 0;
    return len;
}

// The last field of a line (its sock's socket inode; 0 for none).
unsigned long last_field(const char* line, const char* end)
{
    const char* p = end;
    while (p > line && p[-1] == ' ')
        p--;
    while (p > line && p[-1] != ' ')
        p--;
    return (unsigned long)strtol(p, nullptr, 10);
}

long in_use(const char* proto)
{
    static char stat[1024];
    if (read_file_text("/proc/net/sockstat", stat, sizeof(stat)) <= 0)
        return -1;
    char key[16];
    snprintf(key, sizeof(key), "%s: inuse ", proto);
    const char* at = strstr(stat, key);
    return at ? strtol(at + strlen(key), nullptr, 10) : -1;
}

}  // namespace

bool read_socket_tables(socket_tables& out, char* fault, size_t size)
{
    fault[0] = 0;
    for (int k = 0; k < socket_table_count; k++) {
        out.lines[k] = -1;
        out.in_use[k] = in_use(sockstat_names[k]);
        long len = read_table(table_files[k]);
        if (len < 0)
            continue;
        if (len >= TABLE_LIMIT) {
            snprintf(fault, size, "%s reads on past %ld bytes: a socket list that loops", table_files[k],
                     TABLE_LIMIT);
            return false;
        }
        int lines = 0, count = 0;
        // The heading first; then one sock (or pending request) a line.
        for (char* line = strchr(table, '\n'); line && line[1]; lines++) {
            line++;
            char* end = strchr(line, '\n');
            if (!end)
                end = line + strlen(line);
            unsigned long ino = last_field(line, end);
            if (ino) {
                for (int i = 0; i < count; i++)
                    if (inodes[i] == ino) {
                        snprintf(fault, size, "%s lists the sock of socket inode %lu twice", table_files[k], ino);
                        return false;
                    }
                if (count < MAX_INODES)
                    inodes[count++] = ino;
            }
            line = *end ? end : nullptr;
        }
        out.lines[k] = lines;
    }
    return true;
}

bool socket_tables_back(const socket_tables& before, const socket_tables& now, char* what, size_t size)
{
    for (int k = 0; k < socket_table_count; k++)
        if (now.lines[k] > before.lines[k] || now.in_use[k] != before.in_use[k]) {
            snprintf(what, size, "%s: %ld lines and %s in use %ld before the run, %ld and %ld after",
                     table_files[k], before.lines[k], sockstat_names[k], before.in_use[k], now.lines[k],
                     now.in_use[k]);
            return false;
        }
    return true;
}

// The lines of /proc/net/tcp whose sock passes the test: their number (-1:
// not to be had), as many of them as fit copied to shown.
template <typename Test> long tcp_lines_where(Test test, char* shown, size_t size)
{
    if (size)
        shown[0] = 0;
    long len = read_table(table_files[0]);
    if (len < 0 || len >= TABLE_LIMIT)
        return -1;
    long n = 0;
    size_t used = 0;
    tcp_table::for_each(table, [&](const tcp_table::entry& e, const char* line, size_t l) {
        if (!test(e))
            return;
        n++;
        if (used + l + 1 < size) {
            memcpy(shown + used, line, l);
            used += l;
            shown[used++] = '\n';
            shown[used] = 0;
        }
    });
    return n;
}

long tcp_lines(bool time_wait, char* shown, size_t size)
{
    return tcp_lines_where([&](const tcp_table::entry& e) { return (e.state == tcp_table::TIME_WAIT) == time_wait; },
                           shown, size);
}

long tcp_stalled_closes(const char* before, char* shown, size_t size)
{
    return tcp_lines_where(
        [&](const tcp_table::entry& e) {
            if (!tcp_table::closing_without_timer(e))
                return false;
            if (!before)
                return true;
            // The same sock in the same state with as much unacknowledged:
            // "0100007F:1C91 0100007F:0401 09 000007C6".
            char key[40];
            snprintf(key, sizeof(key), "%08lX:%04X %08lX:%04X %02X %08lX", e.local_addr, e.local_port,
                     e.remote_addr, e.remote_port, e.state, e.tx_queue);
            return strstr(before, key) != nullptr;
        },
        shown, size);
}

}  // namespace fuzz
