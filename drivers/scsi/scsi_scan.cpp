// The bus scan: every channel, target and logical unit of a host is probed
// with TEST UNIT READY and INQUIRY, and a device record is made for each
// unit that answers; the table of devices known to misbehave changes how a
// unit is probed and treated. The same probe adds one unit on request.
//
// A scan runs in process context. Each probe command is sent with
// io_request_lock held (interrupts off), then the scan sleeps without it
// until the completion ups the semaphore in the block's request copy.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/semaphore.h>
#include <asm/system.h>

extern "C" {
unsigned int max_scsi_luns = 1;

const char* const scsi_device_types[14] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ",
    "WORM             ", "CD-ROM           ", "Scanner          ", "Optical Device   ",
    "Medium Changer   ", "Communications   ", "Unknown          ", "Unknown          ",
    "Unknown          ", "Enclosure        ",
};
}
EXPORT_SYMBOL(scsi_device_types);

namespace {

enum : int {
    QUIRK_NO_LUN_SCAN = 0x001,
    QUIRK_FORCE_LUN_SCAN = 0x002,
    QUIRK_BROKEN = 0x004,
    QUIRK_UNLOCK_KEY = 0x008,
    QUIRK_SINGLE_LUN = 0x010,
    QUIRK_NO_TAGS = 0x020,
    QUIRK_SPARSE_LUN = 0x040,
    QUIRK_MAX_5_LUN = 0x080,
    QUIRK_AS_DISK = 0x100,
    QUIRK_AS_ROM = 0x200,
};

struct dev_info {
    const char* vendor;
    const char* model;
    int flags;
};

// The "*" characters are part of the model texts, not wildcards.
const dev_info device_list[] = {
// 74 rows
    {"Aashima", "IMAGERY 2400SP", 0x001},
    {"CHINON", "CD-ROM CDS-431", 0x001},
    {"CHINON", "CD-ROM CDS-535", 0x001},
    {"DENON", "DRD-25X", 0x001},
    {"HITACHI", "DK312C", 0x001},
    {"HITACHI", "DK314C", 0x001},
    {"IMS", "CDD521/10", 0x001},
    {"MAXTOR", "XT-3280", 0x001},
    {"MAXTOR", "XT-4380S", 0x001},
    {"MAXTOR", "MXT-1240S", 0x001},
    {"MAXTOR", "XT-4170S", 0x001},
    {"MAXTOR", "XT-8760S", 0x001},
    {"MEDIAVIS", "RENO CD-ROMX2A", 0x001},
    {"MICROP", "4110", 0x020},
    {"NEC", "CD-ROM DRIVE:841", 0x001},
    {"PHILIPS", "PCA80SC", 0x001},
    {"RODIME", "RO3000S", 0x001},
    {"SANYO", "CRD-250S", 0x001},
    {"SEAGATE", "ST157N", 0x001},
    {"SEAGATE", "ST296", 0x001},
    {"SEAGATE", "ST1581", 0x001},
    {"SONY", "CD-ROM CDU-541", 0x001},
    {"SONY", "CD-ROM CDU-55S", 0x001},
    {"SONY", "CD-ROM CDU-561", 0x001},
    {"SONY", "CD-ROM CDU-8012", 0x001},
    {"TANDBERG", "TDC 3600", 0x001},
    {"TEAC", "CD-R55S", 0x001},
    {"TEAC", "CD-ROM", 0x001},
    {"TEAC", "MT-2ST/45S2-27", 0x001},
    {"TEXEL", "CD-ROM", 0x001},
    {"QUANTUM", "LPS525S", 0x001},
    {"QUANTUM", "PD1225S", 0x001},
    {"QUANTUM", "FIREBALL ST4.3S", 0x001},
    {"MEDIAVIS", "CDR-H93MV", 0x001},
    {"SANKYO", "CP525", 0x001},
    {"HP", "C1750A", 0x001},
    {"HP", "C1790A", 0x001},
    {"HP", "C2500A", 0x001},
    {"YAMAHA", "CDR100", 0x001},
    {"YAMAHA", "CDR102", 0x001},
    {"YAMAHA", "CRW8424S", 0x001},
    {"YAMAHA", "CRW6416S", 0x001},
    {"MITSUMI", "CD-R CR-2201CS", 0x001},
    {"RELISYS", "Scorpio", 0x001},
    {"MICROTEK", "ScanMaker II", 0x001},
    {"SONY", "CD-ROM CDU-8001", 0x004},
    {"IOMEGA", "Io20S         *F", 0x008},
    {"INSITE", "Floptical   F*8I", 0x008},
    {"INSITE", "I325VM", 0x008},
    {"NRC", "MBR-7", 0x012},
    {"NRC", "MBR-7.4", 0x012},
    {"REGAL", "CDC-4X", 0x090},
    {"LASOUND", "CDX7405", 0x090},
    {"NAKAMICH", "MJ-4.8S", 0x012},
    {"NAKAMICH", "MJ-5.16S", 0x012},
    {"PIONEER", "CD-ROM DRM-600", 0x012},
    {"PIONEER", "CD-ROM DRM-602X", 0x012},
    {"PIONEER", "CD-ROM DRM-604X", 0x012},
    {"EMULEX", "MD21/S2     ESDI", 0x010},
    {"CANON", "IPUBJD", 0x040},
    {"nCipher", "Fastness Crypto", 0x002},
    {"DEC", "HSG80", 0x002},
    {"COMPAQ", "LOGICAL VOLUME", 0x002},
    {"NEC", "PD-1 ODX654P", 0x012},
    {"MATSHITA", "PD-1", 0x012},
    {"iomega", "jaz 1GB", 0x021},
    {"TOSHIBA", "CDROM", 0x200},
    {"DELL", "PERCRAID", 0x002},
    {"HP", "NetRAID-4M", 0x002},
    {"MegaRAID", "LD", 0x002},
    {"DGC", "RAID", 0x040},
    {"DGC", "DISK", 0x040},
    {"DELL", "PV530F", 0x040},
    {"SONY", "TSL", 0x002},
    {nullptr, nullptr, 0},
};

// The answer buffer of a probe, and the part of it get_device_flags may read.
constexpr unsigned ANSWER_BYTES = 256;

// Skips spaces from pos, not past the end of the answer.
unsigned skip_spaces(const u8* a, unsigned pos)
{
    while (pos < ANSWER_BYTES && a[pos] == ' ')
        pos++;
    return pos;
}

bool begins_with(const u8* a, unsigned pos, const char* text)
{
    unsigned n = strlen(text);
    return pos + n <= ANSWER_BYTES && memcmp(a + pos, text, n) == 0;
}

void scan_scsis_done(Scsi_Cmnd* c)
{
    if (scsi_log(SCSI_LOG_MLCOMPLETE_SHIFT, 1))
        printk("scan_scsis_done(%p, %06x)\n", (void*)c->host, c->result);
    c->request.rq_status = RQ_CMD_DONE;
    if (c->request.sem)
        up(c->request.sem);
}

// Sends one probe command and sleeps until it completes.
void probe_command(Scsi_Cmnd* c, const u8* cmd, void* buf, unsigned len, int timeout, int tries)
{
    semaphore sem;
    sema_init(&sem, 0);
    c->request.rq_status = RQ_CMD_BUSY;
    c->request.sem = &sem;
    spin_lock_irq(&io_request_lock);
    scsi_do_cmd(c, cmd, buf, len, scan_scsis_done, timeout, tries);
    spin_unlock_irq(&io_request_lock);
    down(&sem);
    c->request.sem = nullptr;
}

void append_device(Scsi_Host* h, Scsi_Device* d)
{
    d->next = nullptr;
    d->prev = nullptr;
    if (!h->devices) {
        h->devices = d;
        return;
    }
    Scsi_Device* t = h->devices;
    while (t->next)
        t = t->next;
    t->next = d;
    d->prev = t;
}

void unlink_device(Scsi_Host* h, Scsi_Device* d)
{
    if (d->prev)
        d->prev->next = d->next;
    else if (h->devices == d)
        h->devices = d->next;
    if (d->next)
        d->next->prev = d->prev;
    d->next = d->prev = nullptr;
}

Scsi_Device* new_probe_record(Scsi_Host* h, Scsi_Cmnd* c)
{
    auto* d = static_cast<Scsi_Device*>(scsi_init_malloc(sizeof(Scsi_Device), GFP_ATOMIC));
    if (!d)
        return nullptr;
    d->command_list = c;
    d->host = h;
    d->online = 1;
    init_waitqueue(&d->device_wait);
    return d;
}

// Probes (channel, target, lun). Returns 1 to go on with the next LUN.
int scan_scsis_single(int channel, int dev, int lun, unsigned* max_dev_lun, int* sparse_lun,
                      Scsi_Device** probe, Scsi_Cmnd* c, Scsi_Host* h, u8* answer)
{
    Scsi_Device* d = *probe;
    d->host = h;
    d->id = u8(dev);
    d->lun = u8(lun);
    d->channel = u8(channel);
    d->online = 1;
    d->type = 0xff;
    d->broken = 1;
    d->was_reset = 0;
    d->expecting_cc_ua = 0;
    c->host = h;
    c->device = d;
    c->target = u8(dev);
    c->lun = u8(lun);
    c->channel = u8(channel);

    u8 cmd[12] = {TEST_UNIT_READY, u8(lun << 5), 0, 0, 0, 0};
    c->cmd_len = 0;
    c->use_sg = 0;
    probe_command(c, cmd, answer, 256, 6 * HZ, 5);
    if (scsi_log(SCSI_LOG_SCAN_SHIFT, 3)) {
        printk("scsi: scan_scsis_single id %d lun %d. Return code 0x%08x\n", dev, lun, c->result);
        print_driverbyte(c->result);
        print_hostbyte(c->result);
        printk("\n");
    }
    int r = c->result;
    if (r && status_byte(r) != RESERVATION_CONFLICT) {
        bool has_sense = (driver_byte(r) & DRIVER_HAS_SENSE) || (status_byte(r) & CHECK_CONDITION);
        if (!has_sense || !sense_valid(c))
            return 0;
        int key = c->sense_buffer[2] & 0xf;
        if (key != NOT_READY && key != UNIT_ATTENTION && !(key == ILLEGAL_REQUEST && lun == 0))
            return 1;
    }

    if (scsi_log(SCSI_LOG_SCAN_SHIFT, 3))
        printk("scsi: performing INQUIRY\n");
    u8 inq[12] = {INQUIRY, u8(lun << 5), 0, 0, 255, 0};
    c->cmd_len = 0;
    probe_command(c, inq, answer, 256, 2 * HZ, 3);
    if (scsi_log(SCSI_LOG_SCAN_SHIFT, 3))
        printk("scsi: INQUIRY %s with code 0x%x\n", c->result ? "failed" : "successful",
               c->result);
    if (c->result || (answer[0] >> 5) == 3)
        return 0;

    int flags = get_device_flags(answer);
    if (flags & QUIRK_AS_DISK) {
        answer[0] = TYPE_DISK;
        answer[1] |= 0x80;
    }
    if (flags & QUIRK_AS_ROM) {
        answer[0] = TYPE_ROM;
        answer[1] |= 0x80;
    }
    memcpy(d->vendor, answer + 8, 8);
    memcpy(d->model, answer + 16, 16);
    memcpy(d->rev, answer + 32, 4);
    d->removable = (answer[1] & 0x80) != 0;
    d->online = (answer[0] >> 5) != 1;
    d->lockable = d->removable;
    d->changed = 0;
    d->busy = 0;
    d->has_cmdblocks = 0;
    d->access_count = 0;

    int type = answer[0] & 0x1f;
    switch (type) {
    case TYPE_DISK:
    case TYPE_TAPE:
    case TYPE_PROCESSOR:
    case TYPE_SCANNER:
    case TYPE_MOD:
    case TYPE_MEDIUM_CHANGER:
    case TYPE_ENCLOSURE:
        d->writeable = 1;
        break;
    case TYPE_WORM:
    case TYPE_ROM:
        d->writeable = 0;
        break;
    default:
        printk("scsi: unknown type %d\n", type);
        break;
    }
    d->device_blocked = 0;
    d->busy_count = 0;
    d->single_lun = 0;
    d->soft_reset = (answer[7] & 1) && (answer[3] & 7) == 2;
    d->random = type != TYPE_TAPE;
    d->type = u8(type);

    print_inquiry(answer);

    for (Scsi_Upper_Driver* u = scsi_devicelist; u; u = u->next)
        if (u->detect)
            d->attached += u->detect(d);

    int ansi = answer[2] & 7;
    d->scsi_level = u8(ansi);
    if (ansi > 1 || (ansi == 1 && (answer[3] & 0xf) == 1))
        d->scsi_level++;

    d->tagged_queue = 0;
    d->disconnect = 0;
    if (d->scsi_level > 2 && (answer[7] & 2) && !(flags & QUIRK_NO_TAGS)) {
        d->tagged_supported = 1;
        d->current_tag = 0;
    }
    if (!(flags & QUIRK_BROKEN))
        d->broken = 0;
    if (flags & QUIRK_SINGLE_LUN)
        d->single_lun = 1;

    if (flags & QUIRK_UNLOCK_KEY) {
        printk("Unlocked floptical drive.\n");
        d->lockable = 0;
        u8 ms[12] = {MODE_SENSE, u8(lun << 5), 0x2e, 0, 0x2a, 0};
        c->cmd_len = 0;
        probe_command(c, ms, answer, 0x2a, 2 * HZ, 3);
    }

    // The device found stays in the host's list; the probe goes on with a
    // fresh record that takes over the command block.
    d->command_list = nullptr;
    Scsi_Device* fresh = new_probe_record(h, c);
    *probe = fresh;
    if (!fresh) {
        printk("scsi: scan_scsis_single: Cannot malloc\n");
        return 0;
    }
    if (!h->devices)
        panic("scan_scsis_single: Host queue == NULL\n");
    append_device(h, fresh);

    if (flags & QUIRK_NO_LUN_SCAN)
        return 0;
    if (flags & QUIRK_SPARSE_LUN) {
        *max_dev_lun = 8;
        *sparse_lun = 1;
        return 1;
    }
    if (flags & QUIRK_FORCE_LUN_SCAN) {
        *max_dev_lun = 8;
        return 1;
    }
    if (flags & QUIRK_MAX_5_LUN) {
        *max_dev_lun = 5;
        return 1;
    }
    if (ansi == 0 || (ansi == 1 && (answer[3] & 0xf) == 0))
        return 0;
    return 1;
}

}  // namespace

int get_device_flags(const u8* answer)
{
    for (const dev_info* row = device_list; row->vendor; row++) {
        unsigned v = skip_spaces(answer, 8);
        if (!begins_with(answer, v, row->vendor))
            continue;
        unsigned m = skip_spaces(answer, 16);
        if (!begins_with(answer, m, row->model))
            continue;
        return row->flags;
    }
    return 0;
}

void print_inquiry(const u8* a)
{
    auto field = [a](int from, int to) {
        for (int i = from; i < to; i++)
            printk("%c", a[i] > 31 && i < a[4] + 5 ? a[i] : ' ');
    };
    printk("  Vendor: ");
    field(8, 16);
    printk("  Model: ");
    field(16, 32);
    printk("  Rev: ");
    field(32, 36);
    printk("\n");
    int type = a[0] & 0x1f;
    printk("  Type:   %s ", type < 14 ? scsi_device_types[type] : "Unknown          ");
    printk("                 ANSI SCSI revision: %02x", a[2] & 7);
    if ((a[2] & 7) == 1 && (a[3] & 0xf) == 1)
        printk(" CCS\n");
    else
        printk("\n");
}

void scan_scsis(Scsi_Host* h, int single, int channel, int id, int lun)
{
    auto* c = static_cast<Scsi_Cmnd*>(scsi_init_malloc(sizeof(Scsi_Cmnd), GFP_ATOMIC | GFP_DMA));
    Scsi_Device* probe = c ? new_probe_record(h, c) : nullptr;
    u8 stack_answer[ANSWER_BYTES];
    u8* answer = stack_answer;
    bool answer_allocated = false;
    if (h->isa_dma_only) {
        answer = static_cast<u8*>(scsi_init_malloc(512, GFP_ATOMIC | GFP_DMA));
        answer_allocated = answer != nullptr;
    }
    if (!c || !probe || !answer) {
        printk("Unable to obtain scsi_result buffer\n");
        goto leave;
    }
    c->next = nullptr;
    init_timer(&c->eh_timeout);
    append_device(h, probe);
    atomic_inc(&h->active_count);

    if (single) {
        if (unsigned(channel) <= h->max_channel && unsigned(id) < h->max_id &&
            unsigned(lun) < h->max_lun) {
            Scsi_Device* before = probe;
            unsigned bound = h->max_lun;
            int sparse = 0;
            scan_scsis_single(channel, id, lun, &bound, &sparse, &probe, c, h, answer);
            if (h->set_queue_depths)
                h->set_queue_depths(h, h->devices);
            if (probe != before) {
                Scsi_Device* found = before;
                scsi_init_upper_drivers();
                found->request_fn = nullptr;
                if (!scsi_attach_device(found))
                    printk("scan_scsis: DANGER, no command blocks\n");
                resize_dma_pool();
                scsi_finish_upper_drivers();
            }
        }
    } else {
        for (unsigned ch = 0; ch <= h->max_channel; ch++) {
            for (unsigned t = 0; t < h->max_id; t++) {
                unsigned dev = h->reverse_order ? h->max_id - 1 - t : t;
                if (int(dev) == h->own_id)
                    continue;
                unsigned bound = h->max_lun < max_scsi_luns ? h->max_lun : max_scsi_luns;
                int sparse = 0;
                for (unsigned l = 0; l < bound; l++) {
                    if (!probe)
                        break;
                    int more = scan_scsis_single(int(ch), int(dev), int(l), &bound, &sparse,
                                                 &probe, c, h, answer);
                    if (!more && !sparse)
                        break;
                }
            }
        }
    }
    atomic_dec(&h->active_count);

leave:
    if (probe) {
        unlink_device(h, probe);
        scsi_init_free(probe, sizeof(Scsi_Device));
    }
    if (c)
        scsi_init_free(c, sizeof(Scsi_Cmnd));
    if (answer_allocated)
        scsi_init_free(answer, 512);
    if (scsi_log(SCSI_LOG_SCAN_SHIFT, 4)) {
        printk("Host status for host %p:\n", (void*)h);
        for (Scsi_Device* d = h->devices; d; d = d->next) {
            printk("Device %d %p: ", d->id, (void*)d);
            for (Scsi_Cmnd* x = d->command_list; x; x = x->next)
                printk("%p ", (void*)x);
            printk("\n");
        }
    }
}
