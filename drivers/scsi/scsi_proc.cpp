// /proc/scsi: /proc/scsi/scsi lists every attached device and takes the
// commands "scsi dump", "scsi log", "scsi add-single-device" and
// "scsi remove-single-device"; each adapter has a directory with one file
// per host whose text comes from the adapter. Also the two boot options.
//
// Everything here runs in process context. The add and remove commands
// change a host's device list without io_request_lock: a device is only
// removed when nothing has it open and no upper driver holds it.
#include <vemox/scsi.h>
#include <vemox/ctype.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/module.h>
#include <vemox/panic.h>
#include <vemox/proc_fs.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <uapi/errno.h>

EXPORT_SYMBOL(proc_print_scsidevice);

namespace {

constexpr int HOST_FILE_BASE = 321;
// Room for the decimal name of any 16-bit host number.
constexpr unsigned HOST_NAME_BYTES = 6;

Scsi_Host* host_by_number(int n)
{
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        if (h->host_no == n)
            return h;
    return nullptr;
}

Scsi_Device* find_device(Scsi_Host* h, int channel, int id, int lun)
{
    for (Scsi_Device* d = h->devices; d; d = d->next)
        if (d->channel == channel && d->id == id && d->lun == lun)
            return d;
    return nullptr;
}

// Reads "h c i l" (numbers separated by single characters) from p.
void read_address(const char* p, int* v)
{
    char* end = const_cast<char*>(p);
    for (int i = 0; i < 4; i++) {
        v[i] = int(simple_strtoul(end, &end, 0));
        if (*end)
            end++;
    }
}

// The windowing rule: the text was produced into buffer from its start
// (len bytes, of which begin were dropped before buffer's start).
int window(char* buffer, char** start, off_t offset, int length, int len, int begin)
{
    if (start)
        *start = buffer + (offset - begin);
    len -= int(offset - begin);
    if (len > length)
        len = length;
    return len < 0 ? 0 : len;
}

const struct {
    const char* name;
    int shift;
} log_fields[] = {
    {"error", SCSI_LOG_ERROR_SHIFT},           {"timeout", SCSI_LOG_TIMEOUT_SHIFT},
    {"scan", SCSI_LOG_SCAN_SHIFT},             {"mlqueue", SCSI_LOG_MLQUEUE_SHIFT},
    {"mlcomplete", SCSI_LOG_MLCOMPLETE_SHIFT}, {"llqueue", SCSI_LOG_LLQUEUE_SHIFT},
    {"llcomplete", SCSI_LOG_LLCOMPLETE_SHIFT}, {"hlqueue", SCSI_LOG_HLQUEUE_SHIFT},
    {"hlcomplete", SCSI_LOG_HLCOMPLETE_SHIFT}, {"ioctl", SCSI_LOG_IOCTL_SHIFT},
};

// "log" at t + 5. Returns 0 when the word was understood, -22 otherwise.
int set_logging(char* t)
{
    char* w = t + 9;
    char* e = w;
    while (*e && *e != ' ' && *e != '\t')
        e++;
    if (!*e) {
        if (!strncmp(w, "all", 3))
            scsi_logging_level = ~0u;
        else if (!strncmp(w, "none", 4))
            scsi_logging_level = 0;
        else
            return -EINVAL;
    } else {
        *e = 0;
        unsigned level = unsigned(simple_strtoul(e + 1, nullptr, 0)) & 7;
        int shift = -1;
        for (const auto& f : log_fields)
            if (!strcmp(w, f.name))
                shift = f.shift;
        if (shift < 0)
            return -EINVAL;
        scsi_logging_level = (scsi_logging_level & ~(7u << shift)) | level << shift;
    }
    printk("scsi logging level set to 0x%8.8x\n", scsi_logging_level);
    return 0;
}

int remove_single_device(char* t)
{
    int v[4];
    read_address(t + 26, v);
    Scsi_Host* h = host_by_number(v[0]);
    Scsi_Device* d = h ? find_device(h, v[1], v[2], v[3]) : nullptr;
    if (!d)
        return -ENODEV;
    if (d->access_count)
        return -EBUSY;
    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->detach)
            u->detach(d);
    if (d->attached)
        return -EBUSY;
    if (h->hostt->revoke)
        h->hostt->revoke(d);
    for (Scsi_Cmnd* c = d->command_list; c;) {
        Scsi_Cmnd* n = c->next;
        scsi_init_free(c, sizeof(Scsi_Cmnd));
        c = n;
    }
    if (d->prev)
        d->prev->next = d->next;
    else
        h->devices = d->next;
    if (d->next)
        d->next->prev = d->prev;
    scsi_init_free(d, sizeof(Scsi_Device));
    return 0;
}

}  // namespace

void proc_print_scsidevice(Scsi_Device* d, char* buffer, int* size, int pos)
{
    char* p = buffer + pos;
    int n = sprintf(p, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ",
                    d->host->host_no, d->channel, d->id, d->lun);
    auto bytes = [&](const char* s, int len) {
        for (int i = 0; i < len; i++) {
            u8 ch = u8(s[i]);
            p[n++] = ch < 32 || ch > 127 ? ' ' : char(ch);
        }
        p[n] = 0;
    };
    bytes(d->vendor, 8);
    n += sprintf(p + n, " Model: ");
    bytes(d->model, 16);
    n += sprintf(p + n, " Rev: ");
    bytes(d->rev, 4);
    n += sprintf(p + n, "\n");
    n += sprintf(p + n, "  Type:   %s ",
                 d->type < 14 ? scsi_device_types[d->type] : "Unknown          ");
    int level = d->scsi_level > 1 ? d->scsi_level - 1 : d->scsi_level;
    n += sprintf(p + n, "               ANSI SCSI revision: %02x", level);
    n += sprintf(p + n, d->scsi_level == 2 ? " CCS\n" : "\n");
    *size = n;
}

int generic_proc_info(char* buffer, char** start, off_t offset, int length, int, int write,
                      const char* (*info)(Scsi_Host*), Scsi_Host* h)
{
    if (write)
        return -ENOSYS;
    int len;
    if (info && h)
        len = sprintf(buffer, "%s\n", info(h));
    else
        len = sprintf(buffer, "The driver does not yet support the proc-fs\n");
    if (offset >= len)
        return 0;
    return window(buffer, start, offset, length, len, 0);
}

int scsi_proc_info(char* buffer, char** start, off_t offset, int length, int, int write)
{
    if (!write) {
        bool any = false;
        for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
            if (h->devices)
                any = true;
        int len = sprintf(buffer, "Attached devices: %s\n", any ? "" : "none");
        int begin = 0;
        off_t pos = len;
        for (Scsi_Host* h = scsi_hostlist; h && pos <= offset + length; h = h->next) {
            for (Scsi_Device* d = h->devices; d; d = d->next) {
                int size;
                proc_print_scsidevice(d, buffer, &size, len);
                len += size;
                pos = begin + len;
                if (pos < offset) {
                    len = 0;
                    begin = int(pos);
                }
                if (pos > offset + length)
                    break;
            }
        }
        if (offset >= begin + len)
            return 0;
        return window(buffer, start, offset, length, len, begin);
    }

    char* t = buffer;
    int l = length;
    if (!t || l < 11 || strncmp(t, "scsi", 4))
        return -EINVAL;
    t[l < PROC_BLOCK_SIZE ? l : PROC_BLOCK_SIZE - 1] = 0;
    if (!strncmp(t + 5, "dump", 4)) {
        if (t[10] == 0)
            return -EINVAL;
        scsi_dump_status(int(simple_strtoul(t + 10, nullptr, 0)));
    }
    if (!strncmp(t + 5, "log", 3)) {
        int r = set_logging(t);
        if (r)
            return r;
    }
    if (!strncmp(t + 5, "add-single-device", 17)) {
        int v[4];
        read_address(t + 23, v);
        printk("scsi singledevice %d %d %d %d\n", v[0], v[1], v[2], v[3]);
        Scsi_Host* h = host_by_number(v[0]);
        if (!h)
            return -ENXIO;
        if (find_device(h, v[1], v[2], v[3]))
            return -ENOSYS;
        scan_scsis(h, 1, v[1], v[2], v[3]);
        return length;
    }
    if (!strncmp(t + 5, "remove-single-device", 20))
        return remove_single_device(t);
    // Also where a dump or logging change lands: it has taken effect, and
    // the write still reports -22, as callers of this file expect.
    return -EINVAL;
}

int dispatch_scsi_info(int ino, char* buffer, char** start, off_t offset, int length, int write)
{
    if (ino == 256)
        return scsi_proc_info(buffer, start, offset, length, 0, write);
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->host_no + HOST_FILE_BASE != ino)
            continue;
        Scsi_Host_Driver* t = h->hostt;
        if (t->proc_info)
            return t->proc_info(buffer, start, offset, length, h->host_no, write);
        return generic_proc_info(buffer, start, offset, length, h->host_no, write, t->info, h);
    }
    return -EBADF;
}

void scsi_proc_fill_inode(inode* i, int fill)
{
    for (Scsi_Host_Driver* t = scsi_hosts; t; t = t->next) {
        if (!t->proc_dir || t->proc_dir->low_ino != i->i_ino)
            continue;
        if (t->module) {
            if (fill)
                module_take_use(t->module);
            else
                module_drop_use(t->module);
        }
        return;
    }
}

void build_proc_dir_entries(Scsi_Host_Driver* t)
{
    if (!t->proc_dir || !proc_scsi)
        return;
    t->proc_dir->ops = &proc_scsi_inode_operations;
    t->proc_dir->fill_inode = scsi_proc_fill_inode;
    proc_register(proc_scsi, t->proc_dir);
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t)
            continue;
        auto* e = static_cast<proc_entry*>(kmalloc(sizeof(proc_entry) + HOST_NAME_BYTES, GFP_KERNEL));
        if (!e)
            panic("Not enough memory to register SCSI HBA in /proc/scsi !\n");
        memset(e, 0, sizeof(proc_entry) + HOST_NAME_BYTES);
        char* name = reinterpret_cast<char*>(e + 1);
        e->namelen = u16(sprintf(name, "%d", h->host_no));
        e->name = name;
        e->low_ino = u16(h->host_no + HOST_FILE_BASE);
        e->mode = S_IFREG | 0644;
        e->nlink = 1;
        e->ops = &proc_scsi_inode_operations;
        proc_register(t->proc_dir, e);
    }
}

void scsi_dump_status(int)
{
    printk("Dump of scsi host parameters:\n");
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next)
        printk(" %d %d %d : %d %p\n", h->failed_count, h->busy_count,
               atomic_read(&h->active_count), h->host_blocked, (void*)h->pending);
    printk("\n\n");
    printk("Dump of scsi command parameters:\n");
    int i = 0;
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        printk("h:c:t:l (dev sect nsect cnumsec sg) (ret all flg) (to/cmd to ito) cmd snse "
               "result\n");
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            for (Scsi_Cmnd* c = d->command_list; c; c = c->next) {
                printk("(%3d) %2d:%1d:%2d:%2d (%6s %4ld %4ld %4ld %4x %1d) (%1d %1d 0x%2x) "
                       "(%4d %4d %4d) 0x%2.2x 0x%2.2x 0x%8.8x\n",
                       i++, c->host ? c->host->host_no : -1, c->channel, c->target, c->lun,
                       kdevname(c->request.rq_dev), c->request.sector, c->request.nr_sectors,
                       c->request.current_nr_sectors, c->request.rq_status, c->use_sg,
                       c->retries, c->allowed, c->flags, c->timeout_per_command, c->timeout,
                       c->internal_timeout, c->cmnd[0], c->sense_buffer[2], c->result);
            }
        }
    }
    for (Scsi_Host* h = scsi_hostlist; h; h = h->next) {
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            printk("Dump of pending block device requests\n");
            for (int m = 0; m < MAX_BLKDEV; m++) {
                request* r = blk_dev[m].current_request;
                if (!r || r == &blk_dev[m].plug)
                    continue;
                printk("%d: ", m);
                for (; r; r = r->next)
                    printk("(%s %d %ld %ld %ld) ", kdevname(r->rq_dev), r->cmd, r->sector,
                           r->nr_sectors, r->current_nr_sectors);
                printk("\n");
            }
        }
    }
    printk("wait_for_request = %p\n", (void*)wait_for_request);
}

void scsi_luns_setup(char*, int* ints)
{
    if (ints[0] == 1)
        max_scsi_luns = unsigned(ints[1]);
    else
        printk("scsi_luns_setup : usage max_scsi_luns=n (n should be between 1 and 8)\n");
}

void scsi_logging_setup(char*, int* ints)
{
    if (ints[0] == 1)
        scsi_logging_level = ints[1] ? ~0u : 0;
    else
        printk("scsi_logging_setup : usage scsi_logging_level=n (n should be 0 or non-zero)\n");
}
