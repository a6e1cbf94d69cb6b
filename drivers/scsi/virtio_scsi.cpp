// The test image's SCSI adapter: the emulator's paravirtual SCSI controller
// (PCI 1af4:1004) driven through its legacy register block on I/O BAR0 and
// the interrupt line the PCI layer read from configuration space. Commands
// go on the first request queue as a request header, the data to send, a
// response header and the data to receive; abort and resets are
// task-management requests on the control queue, polled to their answer.
// Never part of a delivered image.
//
// Locking: every field of the adapter record below is guarded by
// io_request_lock, which the mid layer holds around queuecommand and the
// recovery slots and which the interrupt handler takes.
#include <vemox/scsi.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pci.h>
#include <vemox/string.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/spinlock.h>
#include <uapi/errno.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u16 VSCSI_VENDOR = 0x1af4;
constexpr u16 VSCSI_DEVICE = 0x1004;

// The legacy register block (no MSI-X, so the device's own configuration
// follows at 0x14).
enum : u16 {
    REG_HOST_FEATURES = 0x00, REG_GUEST_FEATURES = 0x04, REG_QUEUE_PFN = 0x08,
    REG_QUEUE_NUM = 0x0c, REG_QUEUE_SEL = 0x0e, REG_QUEUE_NOTIFY = 0x10, REG_STATUS = 0x12,
    REG_ISR = 0x13, REG_CONFIG = 0x14,
};
constexpr u32 IO_EXTENT = 0x40;

// The device's configuration, at REG_CONFIG.
enum : u16 {
    CFG_NUM_QUEUES = 0, CFG_SEG_MAX = 4, CFG_MAX_SECTORS = 8, CFG_CMD_PER_LUN = 12,
    CFG_EVENT_INFO_SIZE = 16, CFG_SENSE_SIZE = 20, CFG_CDB_SIZE = 24, CFG_MAX_CHANNEL = 28,
    CFG_MAX_TARGET = 30, CFG_MAX_LUN = 32,
};

enum : u8 { STATUS_ACKNOWLEDGE = 1, STATUS_DRIVER = 2, STATUS_DRIVER_OK = 4, STATUS_FAILED = 0x80 };

// Queues: control, event, then the request queues; only the first request
// queue is used.
constexpr u16 CONTROL_QUEUE = 0;
constexpr u16 REQUEST_QUEUE = 2;

// The header sizes the device expects unless told otherwise.
constexpr unsigned CDB_SIZE = 32;
constexpr unsigned SENSE_SIZE = 96;

// Response codes.
enum : u8 {
    RESP_OK = 0, RESP_OVERRUN, RESP_ABORTED, RESP_BAD_TARGET, RESP_RESET, RESP_BUSY,
    RESP_TRANSPORT_FAILURE, RESP_TARGET_FAILURE, RESP_NEXUS_FAILURE, RESP_FAILURE,
    RESP_FUNCTION_SUCCEEDED, RESP_FUNCTION_REJECTED, RESP_INCORRECT_LUN,
};
constexpr u8 RESP_FUNCTION_COMPLETE = 0;

// Task-management functions.
constexpr u32 CTRL_TMF = 0;
enum : u32 { TMF_ABORT_TASK = 0, TMF_I_T_NEXUS_RESET = 4, TMF_LOGICAL_UNIT_RESET = 5 };

struct vring_desc {
    u64 addr;
    u32 len;
    u16 flags;
    u16 next;
};
static_assert(sizeof(vring_desc) == 16);
constexpr u16 DESC_NEXT = 1;
constexpr u16 DESC_WRITE = 2;  // the device writes this buffer

struct vring_used_elem {
    u32 id;
    u32 len;
};
static_assert(sizeof(vring_used_elem) == 8);

struct [[gnu::packed]] cmd_req {
    u8 lun[8];
    u64 tag;
    u8 task_attr;
    u8 prio;
    u8 crn;
    u8 cdb[CDB_SIZE];
};
static_assert(sizeof(cmd_req) == 19 + CDB_SIZE);

struct [[gnu::packed]] cmd_resp {
    u32 sense_len;
    u32 resid;
    u16 status_qualifier;
    u8 status;
    u8 response;
    u8 sense[SENSE_SIZE];
};
static_assert(sizeof(cmd_resp) == 12 + SENSE_SIZE);

struct [[gnu::packed]] tmf_req {
    u32 type;
    u32 subtype;
    u8 lun[8];
    u64 tag;
};
static_assert(sizeof(tmf_req) == 24);

// One queue and its ring, laid out as the legacy interface fixes it:
// descriptors, the driver's ring, then the device's ring on the next page.
struct vqueue {
    u16 index;
    u16 num;  // entries, as the device gives them
    vring_desc* desc;
    volatile u16* avail;  // flags, idx, ring[num]
    volatile u16* used;   // flags, idx, then the elements
    unsigned long pages;
    unsigned long order;
    u16 free_head;
    u16 num_free;
    u16 last_used;
    u16* next_free;  // free-list links, one per descriptor

    volatile vring_used_elem* used_elem(u16 i) const
    {
        return reinterpret_cast<volatile vring_used_elem*>(const_cast<u16*>(used) + 2) + i;
    }
};

// The command slots: the tag a request carries is its slot number.
constexpr int SLOTS = 32;
constexpr int MAX_SEGMENTS = 32;

struct slot {
    cmd_req req;
    cmd_resp resp;
    Scsi_Cmnd* cmd;  // null once taken back by a recovery step
    u16 head;        // first descriptor while in flight
    bool busy;
};

struct tmf_area {
    tmf_req req;
    u8 response;
};

struct adapter {
    pci_dev* pdev;
    u16 io;
    unsigned irq;
    vqueue control;
    vqueue request;
    slot* slots;  // SLOTS of them
    tmf_area* tmf;
    bool tmf_pending;  // a task-management request the device has not answered
    u16 max_target;
    u32 max_lun;
    u32 seg_max;
    Scsi_Host* host;
};

adapter the_adapter;

inline void compiler_barrier() { asm volatile("" ::: "memory"); }

u32 bus_address(const void* p) { return u32(__pa(reinterpret_cast<unsigned long>(p))); }

unsigned long ring_bytes(u16 num)
{
    unsigned long avail_end = 16ul * num + 2 * (3ul + num);
    unsigned long used_start = (avail_end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    return used_start + 2 * 3ul + 8ul * num;
}

// Sets up queue index: its size from the device, a zeroed ring, the
// free list, and the ring's page number given to the device. 0 or -ENOMEM,
// -ENODEV for a queue the device lacks.
int queue_setup(adapter& a, vqueue& q, u16 index, bool allocate)
{
    outw(index, a.io + REG_QUEUE_SEL);
    u16 num = inw(a.io + REG_QUEUE_NUM);
    if (num == 0 || (num & (num - 1)))
        return -ENODEV;
    if (allocate) {
        unsigned long bytes = ring_bytes(num);
        unsigned long order = 0;
        while ((PAGE_SIZE << order) < bytes + 2ul * num)
            order++;
        unsigned long pages = __get_free_pages(GFP_KERNEL, order);
        if (!pages)
            return -ENOMEM;
        q.pages = pages;
        q.order = order;
        q.num = num;
        q.index = index;
    } else if (num != q.num) {
        return -ENODEV;
    }
    memset(reinterpret_cast<void*>(q.pages), 0, PAGE_SIZE << q.order);
    u8* base = reinterpret_cast<u8*>(q.pages);
    q.desc = reinterpret_cast<vring_desc*>(base);
    q.avail = reinterpret_cast<volatile u16*>(base + 16ul * num);
    unsigned long avail_end = 16ul * num + 2 * (3ul + num);
    q.used = reinterpret_cast<volatile u16*>(base + ((avail_end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1)));
    q.next_free = reinterpret_cast<u16*>(base + ring_bytes(num));
    for (u16 i = 0; i < num; i++)
        q.next_free[i] = u16(i + 1);
    q.free_head = 0;
    q.num_free = num;
    q.last_used = 0;
    outl(u32(__pa(q.pages) >> PAGE_SHIFT), a.io + REG_QUEUE_PFN);
    return 0;
}

// One buffer of a chain being built.
struct chain_part {
    u32 addr;
    u32 len;
    bool device_writes;
};

// Puts a chain on the queue and tells the device. The head, or -1 when the
// ring has too few free descriptors.
int queue_chain(adapter& a, vqueue& q, const chain_part* parts, int n)
{
    if (n > q.num_free)
        return -1;
    u16 head = q.free_head;
    u16 d = head;
    for (int i = 0; i < n; i++) {
        vring_desc& e = q.desc[d];
        e.addr = parts[i].addr;
        e.len = parts[i].len;
        e.flags = u16((parts[i].device_writes ? DESC_WRITE : 0) | (i + 1 < n ? DESC_NEXT : 0));
        u16 nd = q.next_free[d];
        e.next = i + 1 < n ? nd : 0;
        if (i + 1 < n)
            d = nd;
        else
            q.free_head = nd;
    }
    q.num_free = u16(q.num_free - n);
    u16 idx = q.avail[1];
    q.avail[2 + idx % q.num] = head;
    compiler_barrier();  // the entry before the index that publishes it
    q.avail[1] = u16(idx + 1);
    compiler_barrier();
    outw(q.index, a.io + REG_QUEUE_NOTIFY);
    return head;
}

void free_chain(vqueue& q, u16 head)
{
    u16 d = head;
    for (;;) {
        u16 flags = q.desc[d].flags;
        u16 nd = q.desc[d].next;
        q.next_free[d] = q.free_head;
        q.free_head = d;
        q.num_free++;
        if (!(flags & DESC_NEXT))
            break;
        d = nd;
    }
}

// The next answered chain, or -1.
int next_used(vqueue& q)
{
    compiler_barrier();
    if (q.used[1] == q.last_used)
        return -1;
    compiler_barrier();
    u16 id = u16(q.used_elem(q.last_used % q.num)->id);
    q.last_used++;
    return id;
}

void encode_lun(u8* lun, unsigned target, unsigned l)
{
    memset(lun, 0, 8);
    lun[0] = 1;
    lun[1] = u8(target);
    lun[2] = u8(0x40 | ((l >> 8) & 0x3f));
    lun[3] = u8(l);
}

// The adapter has no direction field for the data: the opcodes that send
// data to the unit are listed; every other command with a buffer receives.
bool sends_data(u8 opcode)
{
    switch (opcode) {
    case 0x04:  // FORMAT UNIT
    case 0x07:  // REASSIGN BLOCKS
    case 0x0a:  // WRITE(6)
    case 0x15:  // MODE SELECT(6)
    case 0x18:  // COPY
    case 0x1d:  // SEND DIAGNOSTIC
    case 0x24:  // SET WINDOW
    case 0x2a:  // WRITE(10)
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0x2f:  // VERIFY(10) with byte compare
    case 0x30: case 0x31: case 0x32:  // SEARCH DATA
    case 0x38:  // MEDIUM SCAN
    case 0x39:  // COMPARE
    case 0x3a:  // COPY AND VERIFY
    case 0x3b:  // WRITE BUFFER
    case 0x3d:  // UPDATE BLOCK
    case 0x3f:  // WRITE LONG
    case 0x40:  // CHANGE DEFINITION
    case 0x41:  // WRITE SAME
    case 0x4c:  // LOG SELECT
    case 0x55:  // MODE SELECT(10)
    case 0xaa:  // WRITE(12)
    case 0xae:  // WRITE AND VERIFY(12)
    case 0xb0: case 0xb1: case 0xb2:  // SEARCH DATA(12)
    case 0xb6:  // SEND VOLUME TAG
        return true;
    default:
        return false;
    }
}

int host_code(u8 response)
{
    switch (response) {
    case RESP_OK: return DID_OK;
    case RESP_ABORTED: return DID_ABORT;
    case RESP_BAD_TARGET:
    case RESP_INCORRECT_LUN: return DID_BAD_TARGET;
    case RESP_RESET: return DID_RESET;
    case RESP_BUSY: return DID_BUS_BUSY;
    case RESP_TARGET_FAILURE: return DID_BAD_TARGET;
    default: return DID_ERROR;  // overrun, transport, nexus and other failures
    }
}

// Fills the command's result and sense from the response header.
void take_answer(Scsi_Cmnd* c, const cmd_resp& r)
{
    int host = host_code(r.response);
    c->result = host << 16 | (host == DID_OK ? r.status : 0);
    if (host == DID_OK && status_byte(r.status) == CHECK_CONDITION) {
        unsigned n = r.sense_len < sizeof(c->sense_buffer) ? r.sense_len : sizeof(c->sense_buffer);
        memcpy(c->sense_buffer, r.sense, n);
    }
}

// Caller holds io_request_lock.
void complete_used_locked(adapter& a)
{
    for (int head; (head = next_used(a.request)) >= 0;) {
        slot* s = nullptr;
        for (int i = 0; i < SLOTS; i++)
            if (a.slots[i].busy && a.slots[i].head == head) {
                s = &a.slots[i];
                break;
            }
        free_chain(a.request, u16(head));
        if (!s)
            continue;
        s->busy = false;
        Scsi_Cmnd* c = s->cmd;
        s->cmd = nullptr;
        if (!c)
            continue;  // taken back by a recovery step
        take_answer(c, s->resp);
        c->host_scribble = nullptr;
        c->scsi_done(c);
    }
}

void vscsi_interrupt(int, void* dev_id, register_frame*)
{
    adapter& a = *static_cast<adapter*>(dev_id);
    // Reading the status acknowledges the interrupt; a shared line may not
    // be ours.
    if (!(inb(a.io + REG_ISR) & 1))
        return;
    unsigned long flags;
    spin_lock_irqsave(&io_request_lock, flags);
    complete_used_locked(a);
    spin_unlock_irqrestore(&io_request_lock, flags);
}

// Caller holds io_request_lock.
int vscsi_queuecommand(Scsi_Cmnd* c, void (*done)(Scsi_Cmnd*))
{
    adapter& a = the_adapter;
    slot* s = nullptr;
    int tag = 0;
    for (; tag < SLOTS; tag++)
        if (!a.slots[tag].busy) {
            s = &a.slots[tag];
            break;
        }
    if (!s)
        return 1;  // the mid layer queues it until a command ends

    memset(&s->req, 0, sizeof(s->req));
    encode_lun(s->req.lun, c->target, c->lun);
    s->req.tag = u64(tag);
    unsigned len = c->cmd_len ? c->cmd_len : scsi_command_size[(c->cmnd[0] >> 5) & 7];
    if (len > sizeof(c->cmnd))
        len = sizeof(c->cmnd);
    memcpy(s->req.cdb, c->cmnd, len);
    memset(&s->resp, 0, sizeof(s->resp));

    chain_part parts[MAX_SEGMENTS + 2];
    int n = 0;
    int segs = 0;
    bool out = sends_data(c->cmnd[0]);
    parts[n++] = {bus_address(&s->req), sizeof(s->req), false};
    chain_part data[MAX_SEGMENTS];
    if (c->use_sg) {
        const sg_segment* sg = static_cast<const sg_segment*>(c->request_buffer);
        if (c->use_sg > MAX_SEGMENTS) {
            c->result = DID_ERROR << 16;
            done(c);
            return 0;
        }
        for (int i = 0; i < c->use_sg; i++)
            if (sg[i].length)
                data[segs++] = {bus_address(sg[i].address), sg[i].length, !out};
    } else if (c->request_bufflen && c->request_buffer) {
        data[segs++] = {bus_address(c->request_buffer), c->request_bufflen, !out};
    }
    if (out)
        for (int i = 0; i < segs; i++)
            parts[n++] = data[i];
    parts[n++] = {bus_address(&s->resp), sizeof(s->resp), true};
    if (!out)
        for (int i = 0; i < segs; i++)
            parts[n++] = data[i];

    c->scsi_done = done;
    int head = queue_chain(a, a.request, parts, n);
    if (head < 0)
        return 1;
    s->head = u16(head);
    s->cmd = c;
    s->busy = true;
    c->host_scribble = s;
    return 0;
}

// Sends one task-management request and polls for its answer, for at most
// a second: the recovery slots run with io_request_lock held and interrupts
// off. SUCCESS or FAILED.
int send_tmf(adapter& a, u32 subtype, unsigned target, unsigned lun, u64 tag)
{
    if (a.tmf_pending) {
        // The device still holds the last one: it may answer now.
        int head = next_used(a.control);
        if (head < 0)
            return FAILED;
        free_chain(a.control, u16(head));
        a.tmf_pending = false;
    }
    memset(a.tmf, 0, sizeof(*a.tmf));
    a.tmf->req.type = CTRL_TMF;
    a.tmf->req.subtype = subtype;
    encode_lun(a.tmf->req.lun, target, lun);
    a.tmf->req.tag = tag;
    a.tmf->response = 0xff;
    const chain_part parts[2] = {
        {bus_address(&a.tmf->req), sizeof(a.tmf->req), false},
        {bus_address(&a.tmf->response), 1, true},
    };
    if (queue_chain(a, a.control, parts, 2) < 0)
        return FAILED;
    a.tmf_pending = true;
    for (int i = 0; i < 100000; i++) {
        int head = next_used(a.control);
        if (head >= 0) {
            free_chain(a.control, u16(head));
            a.tmf_pending = false;
            compiler_barrier();
            u8 r = a.tmf->response;
            return r == RESP_FUNCTION_COMPLETE || r == RESP_FUNCTION_SUCCEEDED ? SUCCESS : FAILED;
        }
        udelay(10);
    }
    return FAILED;
}

// Forgets the commands of one unit (target -1: of every unit) that the
// device will answer as aborted or reset: their answers are dropped.
void forget_commands(adapter& a, int target, int lun)
{
    for (int i = 0; i < SLOTS; i++) {
        slot& s = a.slots[i];
        if (!s.busy || !s.cmd)
            continue;
        if (target >= 0 && (s.cmd->target != target || (lun >= 0 && s.cmd->lun != lun)))
            continue;
        s.cmd->host_scribble = nullptr;
        s.cmd = nullptr;
    }
}

// The recovery slots; the mid layer holds io_request_lock.
int vscsi_abort(Scsi_Cmnd* c)
{
    adapter& a = the_adapter;
    // Answers that arrived before the time-out are taken first.
    complete_used_locked(a);
    slot* s = nullptr;
    for (int i = 0; i < SLOTS; i++)
        if (a.slots[i].busy && a.slots[i].cmd == c)
            s = &a.slots[i];
    if (!s)
        return SUCCESS;  // not at the adapter: nothing to abort
    if (send_tmf(a, TMF_ABORT_TASK, c->target, c->lun, u64(s - a.slots)) != SUCCESS)
        return FAILED;
    s->cmd = nullptr;
    c->host_scribble = nullptr;
    return SUCCESS;
}

int vscsi_device_reset(Scsi_Cmnd* c)
{
    adapter& a = the_adapter;
    if (send_tmf(a, TMF_LOGICAL_UNIT_RESET, c->target, c->lun, 0) != SUCCESS)
        return FAILED;
    forget_commands(a, c->target, c->lun);
    return SUCCESS;
}

// Every target with a unit is reset in turn.
int vscsi_bus_reset(Scsi_Cmnd* c)
{
    adapter& a = the_adapter;
    bool seen[256] = {};
    int r = SUCCESS;
    for (Scsi_Device* d = c->host->devices; d; d = d->next) {
        if (seen[d->id])
            continue;
        seen[d->id] = true;
        if (send_tmf(a, TMF_I_T_NEXUS_RESET, d->id, 0, 0) != SUCCESS)
            r = FAILED;
    }
    if (r == SUCCESS)
        forget_commands(a, -1, -1);
    return r;
}

int device_start(adapter& a, bool first);

// The whole controller is reset and started again: every command in
// flight is forgotten with its ring.
int vscsi_host_reset(Scsi_Cmnd*)
{
    adapter& a = the_adapter;
    forget_commands(a, -1, -1);
    for (int i = 0; i < SLOTS; i++)
        a.slots[i].busy = false;
    return device_start(a, false) == 0 ? SUCCESS : FAILED;
}

u32 config_dword(adapter& a, u16 off) { return inl(a.io + REG_CONFIG + off); }

// Resets the device and brings it to work: rings, features, status. On the
// first start the rings are allocated. 0 or a negative error.
int device_start(adapter& a, bool first)
{
    outb(0, a.io + REG_STATUS);  // reset
    outb(STATUS_ACKNOWLEDGE, a.io + REG_STATUS);
    outb(STATUS_ACKNOWLEDGE | STATUS_DRIVER, a.io + REG_STATUS);
    inl(a.io + REG_HOST_FEATURES);
    outl(0, a.io + REG_GUEST_FEATURES);  // none of the optional features
    a.tmf_pending = false;
    int err = queue_setup(a, a.control, CONTROL_QUEUE, first);
    if (!err)
        err = queue_setup(a, a.request, REQUEST_QUEUE, first);
    if (err) {
        outb(STATUS_FAILED, a.io + REG_STATUS);
        return err;
    }
    outb(STATUS_ACKNOWLEDGE | STATUS_DRIVER | STATUS_DRIVER_OK, a.io + REG_STATUS);
    return 0;
}

// Runs with io_request_lock held and interrupts off: the device was set up
// before, so nothing here sleeps.
int vscsi_detect(Scsi_Host_Driver* t)
{
    adapter& a = the_adapter;
    if (!a.pdev)
        return 0;
    Scsi_Host* h = scsi_register(t, 0);
    if (!h)
        return 0;
    h->io_port = a.io;
    h->n_io_port = IO_EXTENT;
    h->irq = a.irq;
    h->unique_id = a.io;
    h->max_channel = 0;
    h->max_id = a.max_target + 1u < 8u ? a.max_target + 1u : 8u;
    h->max_lun = a.max_lun + 1 < 8 ? a.max_lun + 1 : 8;
    a.host = h;
    return 1;
}

const char* vscsi_info(Scsi_Host*)
{
    static char text[64];
    sprintf(text, "paravirtual SCSI at 0x%x, IRQ %u", the_adapter.io, the_adapter.irq);
    return text;
}

int vscsi_release(Scsi_Host* h)
{
    adapter& a = the_adapter;
    outb(0, a.io + REG_STATUS);
    free_irq(a.irq, &a);
    release_region(a.io, IO_EXTENT);
    scsi_unregister(h);
    return 0;
}

Scsi_Host_Driver vscsi_template = {
    .name = "virtio_scsi",
    .detect = vscsi_detect,
    .release = vscsi_release,
    .info = vscsi_info,
    .queuecommand = vscsi_queuecommand,
    .eh_abort = vscsi_abort,
    .eh_device_reset = vscsi_device_reset,
    .eh_bus_reset = vscsi_bus_reset,
    .eh_host_reset = vscsi_host_reset,
    .queue_limit = SLOTS,
    .own_id = 7,
    .sg_limit = MAX_SEGMENTS,
    .cmds_per_lun = 8,
    .clustering = 1,
    .new_error_handling = 1,
};

}  // namespace

int virtio_scsi_register()
{
    adapter& a = the_adapter;
    pci_dev* pdev = pci_find_device(VSCSI_VENDOR, VSCSI_DEVICE, nullptr);
    if (!pdev)
        return -ENODEV;
    u32 bar = pdev->base_address[0];
    if (!(bar & 1) || pdev->irq == 0) {
        printk("virtio_scsi: no I/O registers or interrupt line\n");
        return -ENODEV;
    }
    u16 io = u16(bar & ~3u);
    if (check_region(io, IO_EXTENT))
        return -EBUSY;
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    pci_write_config_word(pdev, PCI_COMMAND, u16(cmd | PCI_COMMAND_IO));
    pci_set_master(pdev);

    a.io = io;
    a.irq = pdev->irq;
    outb(0, a.io + REG_STATUS);
    // The header sizes are the device's defaults unless it says otherwise.
    if (config_dword(a, CFG_CDB_SIZE) != CDB_SIZE || config_dword(a, CFG_SENSE_SIZE) != SENSE_SIZE) {
        outl(CDB_SIZE, a.io + REG_CONFIG + CFG_CDB_SIZE);
        outl(SENSE_SIZE, a.io + REG_CONFIG + CFG_SENSE_SIZE);
    }
    a.seg_max = config_dword(a, CFG_SEG_MAX);
    a.max_target = inw(a.io + REG_CONFIG + CFG_MAX_TARGET);
    a.max_lun = config_dword(a, CFG_MAX_LUN);
    if (config_dword(a, CFG_NUM_QUEUES) < 1)
        return -ENODEV;

    static_assert(sizeof(slot) * SLOTS + sizeof(tmf_area) <= 2 * PAGE_SIZE);
    unsigned long area = __get_free_pages(GFP_KERNEL, 1);
    if (!area)
        return -ENOMEM;
    memset(reinterpret_cast<void*>(area), 0, 2 * PAGE_SIZE);
    a.slots = reinterpret_cast<slot*>(area);
    a.tmf = reinterpret_cast<tmf_area*>(area + sizeof(slot) * SLOTS);

    int err = device_start(a, true);
    if (err) {
        printk("virtio_scsi: the device refused its queues (%d)\n", err);
        free_pages(area, 1);
        return err;
    }
    if (request_irq(a.irq, vscsi_interrupt, SA_SHIRQ, "virtio_scsi", &a)) {
        printk("virtio_scsi: unable to get IRQ %u\n", a.irq);
        outb(0, a.io + REG_STATUS);
        return -EBUSY;
    }
    request_region(io, IO_EXTENT, "virtio_scsi");
    a.pdev = pdev;
    return scsi_register_module(MODULE_SCSI_HA, &vscsi_template) ? -EIO : 0;
}
