// The SCSI mid layer over a fake adapter: how completed commands are
// judged, the mid-level queue's parking and draining, which command block
// a device hands out, how a block request is cut at the scatter-gather
// limit, the DMA pool, the message texts, the device flag list, host
// numbers and the blocking ring.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fake_log.h"
#include "scsi_fakes.h"
#include <vemox/scsi.h>
#include <vemox/fs.h>
#include <asm/spinlock.h>

namespace {

// The fake adapter: refuses the next `refuse` commands, otherwise records
// what it was given.
int refuse;
std::vector<Scsi_Cmnd*> at_adapter;
int queuecommand(Scsi_Cmnd* c, void (*)(Scsi_Cmnd*))
{
    if (refuse > 0) {
        refuse--;
        return 1;
    }
    at_adapter.push_back(c);
    return 0;
}
int sync_result;
int command(Scsi_Cmnd*) { return sync_result; }

std::vector<Scsi_Cmnd*> completed;
void upper_done(Scsi_Cmnd* c) { completed.push_back(c); }

Scsi_Host_Driver tmpl;

struct Rig : ::testing::Test {
    Scsi_Host* h = nullptr;
    Scsi_Device* d = nullptr;

    void SetUp() override
    {
        scsifake::reset();
        fake::klog.clear();
        refuse = 0;
        at_adapter.clear();
        completed.clear();
        scsi_logging_level = 0;
        tmpl = {};
        tmpl.name = "fake";
        tmpl.queuecommand = queuecommand;
        tmpl.command = command;
        tmpl.queue_limit = 4;
        tmpl.sg_limit = 64;
        tmpl.cmds_per_lun = 2;
        tmpl.new_error_handling = 1;
        h = scsi_register(&tmpl, 0);
        d = add_device(0, 0);
    }
    void TearDown() override
    {
        while (scsi_hostlist) {
            Scsi_Host* x = scsi_hostlist;
            for (Scsi_Device* dv = x->devices; dv;) {
                Scsi_Device* n = dv->next;
                for (Scsi_Cmnd* c = dv->command_list; c;) {
                    Scsi_Cmnd* cn = c->next;
                    scsi_init_free(c, sizeof(Scsi_Cmnd));
                    c = cn;
                }
                std::free(dv);
                dv = n;
            }
            scsi_unregister(x);
        }
        host_active = nullptr;
    }

    Scsi_Device* add_device(int id, int lun)
    {
        auto* dv = static_cast<Scsi_Device*>(std::calloc(1, sizeof(Scsi_Device)));
        dv->host = h;
        dv->id = u8(id);
        dv->lun = u8(lun);
        dv->online = 1;
        dv->next = h->devices;
        if (h->devices)
            h->devices->prev = dv;
        h->devices = dv;
        scsi_build_commandblocks(dv);
        return dv;
    }

    // Takes a block and sends a command, as an upper driver does.
    Scsi_Cmnd* send(Scsi_Device* dv, u8 op = 0x28)
    {
        spin_lock(&io_request_lock);
        Scsi_Cmnd* c = scsi_request_queueable(nullptr, dv);
        if (c) {
            u8 cmd[12] = {op};
            scsi_do_cmd(c, cmd, nullptr, 0, upper_done, 100, 3);
        }
        spin_unlock(&io_request_lock);
        return c;
    }

    // The adapter completes c with result r (and sense key, when given).
    void complete(Scsi_Cmnd* c, int r, int key = -1)
    {
        c->result = r;
        if (key >= 0) {
            c->sense_buffer[0] = 0x70;
            c->sense_buffer[2] = u8(key);
        }
        spin_lock(&io_request_lock);
        scsi_done(c);
        spin_unlock(&io_request_lock);
    }

    int pending_count(Scsi_Cmnd* c)
    {
        int n = 0, steps = 0;
        for (Scsi_Cmnd* p = h->pending; p && steps < 100; p = p->bh_next, steps++)
            n += p == c;
        EXPECT_LT(steps, 100) << "pending is not a list";
        return n;
    }
};

int result_of(int host, int status, int msg = 0) { return host << 16 | msg << 8 | status << 1; }

// ---- Dispositions ----

struct DispositionCase {
    const char* what;
    int result;
    int sense_key;  // -1: no sense
    u8 opcode;
    int retries_before;
    bool expecting_cc_ua;
    int want;
};

TEST_F(Rig, DispositionByHostByteStatusAndSense)
{
    const DispositionCase cases[] = {
        {"good", result_of(DID_OK, GOOD), -1, 0x28, 0, false, SUCCESS},
        {"no connect", result_of(DID_NO_CONNECT, 0), -1, 0x28, 0, false, SUCCESS},
        {"bad target", result_of(DID_BAD_TARGET, 0), -1, 0x28, 0, false, SUCCESS},
        {"abort", result_of(DID_ABORT, 0), -1, 0x28, 0, false, SUCCESS},
        {"bus busy, tries left", result_of(DID_BUS_BUSY, 0), -1, 0x28, 0, false, NEEDS_RETRY},
        {"parity, tries used", result_of(DID_PARITY, 0), -1, 0x28, 2, false, FAILED},
        {"time-out on TUR", result_of(DID_TIME_OUT, 0), -1, 0x00, 0, false, SUCCESS},
        {"time-out on INQUIRY", result_of(DID_TIME_OUT, 0), -1, 0x12, 0, false, SUCCESS},
        {"time-out on READ", result_of(DID_TIME_OUT, 0), -1, 0x28, 0, false, FAILED},
        {"error", result_of(DID_ERROR, 0), -1, 0x28, 0, false, NEEDS_RETRY},
        {"error with reservation conflict", result_of(DID_ERROR, RESERVATION_CONFLICT), -1, 0x28,
         0, false, SUCCESS},
        {"reset, sense unit attention", result_of(DID_RESET, 0), UNIT_ATTENTION, 0x28, 0, false,
         SUCCESS},
        {"reset without sense", result_of(DID_RESET, 0), -1, 0x28, 0, false, FAILED},
        {"bad interrupt", result_of(DID_BAD_INTR, 0), -1, 0x28, 0, false, FAILED},
        {"soft error", result_of(DID_SOFT_ERROR, 0), -1, 0x28, 5, false, NEEDS_RETRY},
        {"host byte 12", result_of(12, 0), -1, 0x28, 0, false, FAILED},
        {"message byte", result_of(DID_OK, GOOD, 4), -1, 0x28, 0, false, FAILED},
        {"condition met", result_of(DID_OK, CONDITION_GOOD), -1, 0x28, 0, false, SUCCESS},
        {"command terminated", result_of(DID_OK, COMMAND_TERMINATED), -1, 0x28, 0, false,
         SUCCESS},
        {"busy", result_of(DID_OK, BUSY), -1, 0x28, 0, false, NEEDS_RETRY},
        {"queue full", result_of(DID_OK, QUEUE_FULL), -1, 0x28, 0, false, ADD_TO_MLQUEUE},
        {"status 3", result_of(DID_OK, 3), -1, 0x28, 0, false, FAILED},
        {"check, no sense", result_of(DID_OK, CHECK_CONDITION), -1, 0x28, 0, false, FAILED},
        {"check, medium error", result_of(DID_OK, CHECK_CONDITION), MEDIUM_ERROR, 0x28, 0, false,
         NEEDS_RETRY},
        {"check, medium error, tries used", result_of(DID_OK, CHECK_CONDITION), MEDIUM_ERROR,
         0x28, 2, false, FAILED},
        {"check, aborted command", result_of(DID_OK, CHECK_CONDITION), ABORTED_COMMAND, 0x28, 0,
         false, NEEDS_RETRY},
        {"check, unit attention", result_of(DID_OK, CHECK_CONDITION), UNIT_ATTENTION, 0x28, 0,
         false, SUCCESS},
        {"check, unit attention after reset", result_of(DID_OK, CHECK_CONDITION),
         UNIT_ATTENTION, 0x28, 0, true, NEEDS_RETRY},
        {"check, not ready after reset", result_of(DID_OK, CHECK_CONDITION), NOT_READY, 0x28, 0,
         true, NEEDS_RETRY},
        {"check, illegal request", result_of(DID_OK, CHECK_CONDITION), ILLEGAL_REQUEST, 0x28, 0,
         false, SUCCESS},
        {"check, filemark", result_of(DID_OK, CHECK_CONDITION), 0x80 | MEDIUM_ERROR, 0x28, 0,
         false, SUCCESS},
    };
    Scsi_Cmnd* c = d->command_list;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::memset(c->sense_buffer, 0, 16);
        c->result = k.result;
        if (k.sense_key >= 0) {
            c->sense_buffer[0] = 0x70;
            c->sense_buffer[2] = u8(k.sense_key);
        }
        c->cmnd[0] = k.opcode;
        c->retries = k.retries_before;
        c->allowed = 3;
        c->flags = 0;
        d->expecting_cc_ua = k.expecting_cc_ua;
        EXPECT_EQ(scsi_decide_disposition(c), k.want);
    }
    fake::klog.clear();
    c->result = result_of(DID_OK, RESERVATION_CONFLICT);
    EXPECT_EQ(scsi_decide_disposition(c), SUCCESS);
    EXPECT_EQ(fake::klog, "scsi0 (0,0,0) : RESERVATION CONFLICT\n");
}

TEST_F(Rig, PassthroughClearsTheHostByteAndOfflineIsAlwaysSuccess)
{
    Scsi_Cmnd* c = d->command_list;
    c->result = result_of(DID_PASSTHROUGH, CHECK_CONDITION);
    EXPECT_EQ(scsi_decide_disposition(c), SUCCESS);
    EXPECT_EQ(host_byte(c->result), DID_OK);
    EXPECT_EQ(status_byte(c->result), CHECK_CONDITION);

    c->result = result_of(DID_BAD_INTR, 0);
    d->online = 0;
    EXPECT_EQ(scsi_decide_disposition(c), SUCCESS);
}

TEST_F(Rig, ResetDuringOldPathResetIsRetriedOnce)
{
    Scsi_Cmnd* c = d->command_list;
    c->result = result_of(DID_RESET, 0);
    c->flags = IS_RESETTING;
    c->retries = 0;
    c->allowed = 3;
    EXPECT_EQ(scsi_decide_disposition(c), NEEDS_RETRY);
    EXPECT_EQ(c->flags & IS_RESETTING, 0u);
}

// ---- The whole path ----

TEST_F(Rig, CompletionGoesThroughTheBottomHalfToTheUpperDriver)
{
    Scsi_Cmnd* c = send(d);
    ASSERT_EQ(at_adapter.size(), 1u);
    EXPECT_EQ(c->state, CMD_QUEUED);
    EXPECT_EQ(h->busy_count, 1);
    EXPECT_NE(c->serial_number, 0u);
    c->sense_buffer[0] = 0x70;  // valid sense arrives with a good status
    complete(c, result_of(DID_OK, GOOD));
    EXPECT_EQ(c->state, CMD_BH_QUEUE);
    EXPECT_EQ(c->serial_number, 0u);
    EXPECT_TRUE(completed.empty());
    scsi_bottom_half_handler();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(c->state, CMD_FINISHED);
    EXPECT_EQ(c->owner, OWNER_UPPER);
    EXPECT_EQ(driver_byte(c->result), DRIVER_HAS_SENSE);
    EXPECT_EQ(h->busy_count, 0);
    EXPECT_EQ(d->busy_count, 0);
    spin_lock(&io_request_lock);
    scsi_release_command(c);
    spin_unlock(&io_request_lock);
    EXPECT_EQ(c->request.rq_status, RQ_INACTIVE);
    EXPECT_EQ(atomic_read(&h->active_count), 0);
}

TEST_F(Rig, CompletionAfterTheTimerFiredIsIgnored)
{
    Scsi_Cmnd* c = send(d);
    c->state = CMD_TIMEOUT;
    complete(c, result_of(DID_OK, GOOD));
    scsi_bottom_half_handler();
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(c->state, CMD_TIMEOUT);
}

TEST_F(Rig, WithoutQueueLimitTheCommandRunsInsideDoCmd)
{
    h->queue_limit = 0;
    sync_result = result_of(DID_OK, GOOD);
    Scsi_Cmnd* c = send(d);
    EXPECT_TRUE(at_adapter.empty());
    EXPECT_EQ(c->state, CMD_BH_QUEUE);  // completed before scsi_do_cmd returned
    scsi_bottom_half_handler();
    EXPECT_EQ(completed.size(), 1u);
}

TEST_F(Rig, RetryResendsWithTheSavedCommand)
{
    Scsi_Cmnd* c = send(d, 0x2a);
    complete(c, result_of(DID_OK, CHECK_CONDITION), MEDIUM_ERROR);
    c->cmnd[0] = 0x03;  // an adapter's own request sense
    scsi_bottom_half_handler();
    ASSERT_EQ(at_adapter.size(), 2u);
    EXPECT_EQ(c->cmnd[0], 0x2a);
    EXPECT_EQ(c->result, 0);
    EXPECT_EQ(c->sense_buffer[0], 0);
    EXPECT_EQ(c->retries, 1);
    EXPECT_TRUE(completed.empty());
}

TEST_F(Rig, AFailedCommandWithoutErrorThreadGoesBackToTheUpperDriver)
{
    Scsi_Cmnd* c = send(d);
    complete(c, result_of(DID_BAD_INTR, 0));
    scsi_bottom_half_handler();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(host_byte(c->result), DID_BAD_INTR);
}

// ---- The mid-level queue ----

TEST_F(Rig, QueueFullParksAndTheNextFinishDrains)
{
    Scsi_Device* d2 = add_device(1, 0);
    Scsi_Cmnd* a = send(d);
    Scsi_Cmnd* b = send(d2);
    complete(a, result_of(DID_OK, QUEUE_FULL));
    scsi_bottom_half_handler();
    EXPECT_EQ(a->state, CMD_ML_QUEUE);
    EXPECT_EQ(pending_count(a), 1);
    EXPECT_EQ(d->busy_count, 1);  // the device counter doubles as a flag
    EXPECT_EQ(at_adapter.size(), 2u);

    complete(b, result_of(DID_OK, GOOD));
    scsi_bottom_half_handler();
    EXPECT_EQ(h->pending, nullptr);
    ASSERT_EQ(at_adapter.size(), 3u);
    EXPECT_EQ(at_adapter.back(), a);
    EXPECT_EQ(a->state, CMD_QUEUED);
}

TEST_F(Rig, RefusalParksTheCommandAndBlocksTheHost)
{
    Scsi_Cmnd* a = send(d);
    refuse = 1;
    Scsi_Device* d2 = add_device(1, 0);
    Scsi_Cmnd* b = send(d2);
    EXPECT_EQ(b->state, CMD_ML_QUEUE);
    EXPECT_TRUE(b->parked_for_host);
    EXPECT_TRUE(h->host_blocked);
    EXPECT_EQ(pending_count(b), 1);
    // While blocked, a block request function gets no block.
    spin_lock(&io_request_lock);
    EXPECT_EQ(scsi_request_queueable(nullptr, d2), nullptr);
    spin_unlock(&io_request_lock);

    complete(a, result_of(DID_OK, GOOD));
    scsi_bottom_half_handler();
    EXPECT_FALSE(h->host_blocked);
    EXPECT_EQ(h->pending, nullptr);
    EXPECT_EQ(at_adapter.back(), b);
}

TEST_F(Rig, ARefusedImmediateRetryIsParkedOnce)
{
    // The drain left the device counter at 0 while the host still has a
    // command out; the target answers Queue Full again and the adapter
    // refuses the immediate retry.
    Scsi_Cmnd* a = send(d);
    Scsi_Device* d2 = add_device(1, 0);
    send(d2);
    d->busy_count = 0;
    refuse = 1;
    spin_lock(&io_request_lock);
    scsi_mlqueue_insert(a, MLQUEUE_DEVICE_BUSY);
    spin_unlock(&io_request_lock);
    EXPECT_EQ(pending_count(a), 1);
    EXPECT_EQ(a->bh_next, nullptr);
    EXPECT_EQ(a->state, CMD_ML_QUEUE);
}

TEST_F(Rig, ADrainStopsAtARefusal)
{
    Scsi_Device* d2 = add_device(1, 0);
    Scsi_Device* d3 = add_device(2, 0);
    Scsi_Cmnd* a = send(d);
    refuse = 1;
    Scsi_Cmnd* b = send(d2);
    // A second refusal while the first is parked (a host blocked by it
    // gives out no block, so the bit is dropped for the send).
    h->host_blocked = 0;
    refuse = 1;
    Scsi_Cmnd* c = send(d3);
    ASSERT_EQ(pending_count(b), 1);
    ASSERT_EQ(pending_count(c), 1);
    refuse = 1;
    complete(a, result_of(DID_OK, GOOD));
    scsi_bottom_half_handler();
    // b was refused again and went to the tail; c stays parked.
    EXPECT_EQ(pending_count(b), 1);
    EXPECT_EQ(pending_count(c), 1);
    EXPECT_EQ(h->pending, c);
    EXPECT_EQ(at_adapter.size(), 1u);
}

// ---- Block choice ----

TEST_F(Rig, ASingleLunDeviceHasOneCommandOutstanding)
{
    Scsi_Device* lun1 = add_device(0, 1);
    d->single_lun = lun1->single_lun = 1;
    spin_lock(&io_request_lock);
    Scsi_Cmnd* a = scsi_request_queueable(nullptr, d);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(scsi_request_queueable(nullptr, d), nullptr);
    a->request.rq_status = RQ_INACTIVE;
    Scsi_Cmnd* b = scsi_request_queueable(nullptr, d);
    EXPECT_NE(b, nullptr);
    spin_unlock(&io_request_lock);

    // Without the bit both blocks can be out.
    d->single_lun = 0;
    spin_lock(&io_request_lock);
    EXPECT_NE(scsi_request_queueable(nullptr, d), nullptr);
    EXPECT_EQ(scsi_request_queueable(nullptr, d), nullptr);
    spin_unlock(&io_request_lock);
}

TEST_F(Rig, TheWaitingBlockOfASingleLunDeviceIsOneOfItsOwn)
{
    // A block of another LUN on the target is in use: none is chosen.
    Scsi_Device* lun1 = add_device(0, 1);
    d->single_lun = lun1->single_lun = 1;
    // Share one command list, as a host's target does for the walk.
    Scsi_Cmnd* other = lun1->command_list;
    other->request.rq_status = RQ_CMD_BUSY;
    Scsi_Cmnd* last = d->command_list;
    while (last->next)
        last = last->next;
    last->next = other;
    spin_lock(&io_request_lock);
    EXPECT_EQ(scsi_request_queueable(nullptr, d), nullptr);
    EXPECT_EQ(scsi_allocate_device(nullptr, d, 0), nullptr);
    spin_unlock(&io_request_lock);
    last->next = nullptr;
}

// ---- Splitting at the scatter-gather limit ----

struct Chain {
    std::vector<buffer_head> bhs;
    std::vector<char> data;
    request req{};
    Chain(int n, bool contiguous) : bhs(size_t(n)), data(size_t(n) * 1024)
    {
        for (int i = 0; i < n; i++) {
            bhs[size_t(i)] = {};
            bhs[size_t(i)].b_size = 512;
            bhs[size_t(i)].b_data = data.data() + (contiguous ? 512 : 1024) * i;
            bhs[size_t(i)].b_reqnext = i + 1 < n ? &bhs[size_t(i) + 1] : nullptr;
        }
        req.rq_status = RQ_ACTIVE;
        req.rq_dev = MKDEV(8, 0);
        req.sector = 100;
        req.nr_sectors = unsigned(n);
        req.current_nr_sectors = 1;
        req.bh = &bhs[0];
        req.bhtail = &bhs[size_t(n) - 1];
        req.buffer = bhs[0].b_data;
    }
};

TEST_F(Rig, ARequestIsCutAtTheScatterGatherLimit)
{
    Chain ch(300, false);
    request* rp = &ch.req;
    spin_lock(&io_request_lock);
    Scsi_Cmnd* c = scsi_allocate_device(&rp, d, 0);
    spin_unlock(&io_request_lock);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->request.nr_sectors, 64u);
    EXPECT_EQ(c->request.bh, &ch.bhs[0]);
    EXPECT_EQ(c->request.bhtail, &ch.bhs[63]);
    EXPECT_EQ(ch.bhs[63].b_reqnext, nullptr);
    EXPECT_EQ(c->request.sem, nullptr);
    // The queued request keeps the rest and stays queued.
    EXPECT_EQ(ch.req.rq_status, RQ_ACTIVE);
    EXPECT_EQ(rp, &ch.req);
    EXPECT_EQ(ch.req.nr_sectors, 236u);
    EXPECT_EQ(ch.req.sector, 164u);
    EXPECT_EQ(ch.req.bh, &ch.bhs[64]);
    EXPECT_EQ(ch.req.buffer, ch.bhs[64].b_data);
    EXPECT_EQ(ch.req.current_nr_sectors, 1u);
}

TEST_F(Rig, ContiguousBuffersShareASegment)
{
    Chain ch(300, true);
    ch.req.next = reinterpret_cast<request*>(0x1234);
    request* rp = &ch.req;
    spin_lock(&io_request_lock);
    Scsi_Cmnd* c = scsi_request_queueable(&ch.req, d);
    spin_unlock(&io_request_lock);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->request.nr_sectors, 300u);
    EXPECT_EQ(ch.req.rq_status, RQ_INACTIVE);

    // With scatter-gather off nothing is walked: the request goes whole.
    Chain ch2(300, false);
    h->sg_limit = 0;
    rp = &ch2.req;
    ch2.req.next = nullptr;
    spin_lock(&io_request_lock);
    c = scsi_allocate_device(&rp, d, 0);
    spin_unlock(&io_request_lock);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->request.nr_sectors, 300u);
    EXPECT_EQ(ch2.req.rq_status, RQ_INACTIVE);
    EXPECT_EQ(rp, nullptr);  // moved on to the request's successor
}

TEST_F(Rig, SerialNumbersSkipZero)
{
    scsi_serial_counter = 0xfffffffe;
    EXPECT_EQ(scsi_next_serial(), 0xffffffffu);
    EXPECT_EQ(scsi_next_serial(), 1u);
}

TEST_F(Rig, ACommandWithinTheSettleTimeWaitsAndTheNextDoesNot)
{
    jiffies = 1000;
    h->resetting = 1;
    h->last_reset = 950;
    unsigned long before = scsifake::udelay_calls;
    send(d);
    EXPECT_EQ(scsifake::udelay_calls - before, 150u);
    EXPECT_EQ(h->resetting, 0);
    before = scsifake::udelay_calls;
    send(d);
    EXPECT_EQ(scsifake::udelay_calls, before);
}

// ---- The blocking ring ----

TEST_F(Rig, BlockingRing)
{
    h->wish_block = 1;
    scsi_make_blocked_list();
    EXPECT_EQ(h->block_next, nullptr);
    EXPECT_EQ(fake::klog, "");

    Scsi_Host* h2 = scsi_register(&tmpl, 0);
    Scsi_Host* h3 = scsi_register(&tmpl, 0);
    h2->wish_block = h3->wish_block = 1;
    scsi_make_blocked_list();
    EXPECT_EQ(h->block_next, h2);
    EXPECT_EQ(h2->block_next, h3);
    EXPECT_EQ(h3->block_next, h);
    EXPECT_EQ(fake::klog, "scsi0 : added to blocked host list.\n"
                          "scsi1 : added to blocked host list.\n"
                          "scsi2 : added to blocked host list.\n");

    // The first command makes its host own the bus; the others are blocked.
    send(d);
    EXPECT_EQ(host_active, h);
    EXPECT_TRUE(scsi_host_blocked(h2, nullptr));
    EXPECT_FALSE(scsi_host_blocked(h, nullptr));
    complete(at_adapter.back(), result_of(DID_OK, GOOD));
    scsi_bottom_half_handler();
    EXPECT_EQ(host_active, nullptr);
}

// ---- Host numbers ----

TEST_F(Rig, HostNumbersAfterUnregistration)
{
    Scsi_Host* h1 = scsi_register(&tmpl, 0);
    Scsi_Host* h2 = scsi_register(&tmpl, 16);
    EXPECT_EQ(h2->host_no, 2);
    EXPECT_EQ(h2->extra_bytes, 16);
    scsi_unregister(h1);
    EXPECT_EQ(max_scsi_hosts, 3);
    scsi_unregister(h2);
    // Hosts 1 and 2 are gone: the next number is one above host 0.
    EXPECT_EQ(max_scsi_hosts, 1);
    EXPECT_EQ(next_scsi_host, 1);
    Scsi_Host* again = scsi_register(&tmpl, 0);
    EXPECT_EQ(again->host_no, 1);
    Scsi_Host* top = scsi_register(&tmpl, 0);
    scsi_unregister(top);
    EXPECT_EQ(max_scsi_hosts, 2);
}

// ---- The DMA pool ----

struct Pool : Rig {
    void SetUp() override
    {
        Rig::SetUp();
        d->type = TYPE_DISK;
        resize_dma_pool();
    }
    void TearDown() override
    {
        Rig::TearDown();
        resize_dma_pool();  // no hosts: frees the pool
        EXPECT_EQ(dma_sectors, 0u);
    }
};

TEST_F(Pool, SectorsWithinAPage)
{
    // 16 base + 3 sectors of list room for each of the 2 blocks, rounded.
    EXPECT_EQ(dma_sectors, 32u);
    u8* a = static_cast<u8*>(scsi_malloc(1024));
    u8* b = static_cast<u8*>(scsi_malloc(1024));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(a) % 4096, 0u);
    EXPECT_EQ(b, a + 1024);
    EXPECT_EQ(scsi_malloc(600), nullptr);
    EXPECT_EQ(scsi_malloc(8192), nullptr);
    EXPECT_EQ(scsi_dma_free_sectors, 28u);
    EXPECT_THROW(scsi_free(a + 3584, 1024), fake::panicked);
    EXPECT_THROW(scsi_free(a + 2048, 512), fake::panicked);
    EXPECT_EQ(scsi_free(a, 1024), 0);
    EXPECT_EQ(scsi_free(b, 1024), 0);
    EXPECT_EQ(scsi_dma_free_sectors, 32u);
}

TEST_F(Pool, GrowsForScatterGatherListsAndNeverShrinks)
{
    // sg 255, depth 2: ceil(3060 / 512) * 2 = 12 sectors for the lists.
    h->sg_limit = 255;
    d->queue_depth = 2;
    resize_dma_pool();
    EXPECT_EQ(dma_sectors, 32u);  // 16 + 12 rounded to 32
    Scsi_Device* rom = add_device(1, 0);
    rom->type = TYPE_ROM;
    resize_dma_pool();
    EXPECT_EQ(dma_sectors, 48u);  // 16 + 12 + 12 + 8
    h->sg_limit = 1;
    resize_dma_pool();
    EXPECT_EQ(dma_sectors, 48u);
}

TEST_F(Pool, AnUnknownTypeIsNamedAndCountedAsEight)
{
    d->type = 2;
    fake::klog.clear();
    resize_dma_pool();
    EXPECT_EQ(fake::klog, "resize_dma_pool: unknown device type 2\n");
}

TEST_F(Pool, PagesThatCannotBeHadKeepTheOldPool)
{
    Scsi_Device* more = add_device(1, 0);
    more->type = TYPE_PROCESSOR;
    more->queue_depth = 20;
    scsifake::pages_left = 0;
    fake::klog.clear();
    resize_dma_pool();
    EXPECT_EQ(dma_sectors, 32u);
    EXPECT_NE(fake::klog.find("WARNING, not enough memory, pool not expanded"), std::string::npos);
    EXPECT_EQ(scsi_dma_free_sectors, 32u);
}

TEST(PoolLeak, TheLastHostGoingWithASectorOutStops)
{
    scsifake::reset();
    Scsi_Host_Driver t{};
    t.cmds_per_lun = 1;
    Scsi_Host* h = scsi_register(&t, 0);
    resize_dma_pool();
    void* p = scsi_malloc(512);
    ASSERT_NE(p, nullptr);
    scsi_unregister(h);
    EXPECT_THROW(resize_dma_pool(), fake::panicked);
    scsi_free(p, 512);
    resize_dma_pool();
    EXPECT_EQ(dma_sectors, 0u);
}

// ---- Message texts ----

std::string printed(void (*fn)())
{
    fake::klog.clear();
    fn();
    return fake::klog;
}

TEST(Texts, Opcodes)
{
    const struct {
        int op;
        const char* text;
    } cases[] = {
        {0x07, "Reasssign Blocks "},      {0x06, "UNKNOWN(0x06) "},
        {0xc0, "VENDOR SPECIFIC(0xc0) "}, {0x60, "RESERVED(0x60) "},
        {0x5f, "UNKNOWN(0x5f) "},         {0x5a, "Mode Sense (10) "},
        {0xb8, "Read element status "},   {0x00, "Test Unit Ready "},
    };
    for (const auto& k : cases) {
        fake::klog.clear();
        print_opcode(k.op);
        EXPECT_EQ(fake::klog, k.text) << k.op;
    }
    fake::klog.clear();
    const u8 cmd[12] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
    print_command(cmd);
    EXPECT_EQ(fake::klog, "Read (10) 00 00 00 10 00 00 00 08 00 \n");
}

TEST(Texts, ResultBytes)
{
    EXPECT_EQ(printed([] { print_driverbyte(0x28 << 24); }), "Driverbyte=0x28(invalid,SUGGEST_ABORT) ");
    EXPECT_EQ(printed([] { print_driverbyte(0x86 << 24); }), "Driverbyte=0x86(DRIVER_TIMEOUT,SUGGEST_SENSE) ");
    EXPECT_EQ(printed([] { print_driverbyte(0x90 << 24); }), "Driverbyte=0x90(DRIVER_OK,invalid) ");
    EXPECT_EQ(printed([] { print_hostbyte(DID_SOFT_ERROR << 16); }), "Hostbyte=0x0b(DID_SOFT_ERROR) ");
    EXPECT_EQ(printed([] { print_hostbyte(12 << 16); }), "Hostbyte=0x0cis invalid ");
    EXPECT_EQ(printed([] { print_status(QUEUE_FULL << 1); }), "Queue Full ");
    EXPECT_EQ(printed([] { print_status(3 << 1); }), "UNKNOWN ");
}

TEST(Texts, Messages)
{
    const struct {
        std::vector<u8> msg;
        const char* text;
        int len;
    } cases[] = {
        {{0x01, 0x03, 0x01, 0x19, 0x0f}, "Synchronous Data Transfer Request period = 100 ns, offset = 15", 5},
        {{0x01, 0x02, 0x03, 0x01}, "Wide Data Transfer Request width = 2^1 bytes", 4},
        {{0x01, 0x05, 0x00, 0xff, 0xff, 0xff, 0xfe}, "Modify Data Pointer pointer = -2", 7},
        {{0x01, 0x03, 0x09, 0xaa}, "Extended Message, reserved code (0x09) 09 aa 00 ", 5},
        {{0x23, 0x01}, "Ignore Wide Residue 01 ", 2},
        {{0x24, 0x07}, "reserved two byte (24 07) ", 2},
        {{0x00}, "Command Complete", 1},
        {{0x12}, "reserved (12) ", 1},
        {{0xc3}, "Identify disconnect allowed lun 3 ", 1},
        {{0xa1}, "Identify disconnect not allowed target routine 1 ", 1},
        {{0x40}, "RESERVED", 0},
    };
    for (const auto& k : cases) {
        std::vector<u8> m = k.msg;
        m.resize(8);
        fake::klog.clear();
        EXPECT_EQ(print_msg(m.data()), k.len) << k.text;
        EXPECT_EQ(fake::klog, k.text);
    }
}

TEST(Texts, Sense)
{
    auto* c = static_cast<Scsi_Cmnd*>(std::calloc(1, sizeof(Scsi_Cmnd)));
    const u8 sense[16] = {0xf0, 0, 0x64, 0, 0, 0x03, 0xeb, 10, 0, 0, 0, 0, 0x40, 0x91};
    std::memcpy(c->sense_buffer, sense, 16);
    fake::klog.clear();
    print_sense("sd", c);
    EXPECT_EQ(fake::klog, "Info fld=0x3eb, EOM ILI Current sdsd(8,0): sense key Hardware Error\n"
                          "Additional sense indicates Diagnostic failure on component (91)\n");
    c->sense_buffer[0] = 0x71;
    c->sense_buffer[2] = 3;
    c->sense_buffer[12] = 0x11;
    c->sense_buffer[13] = 0x04;
    fake::klog.clear();
    print_sense("bh", c);
    EXPECT_EQ(fake::klog, "[valid=0] Info fld=0x3eb, Deferred bhsd(8,0): sense key Medium Error\n"
                          "Additional sense indicates Unrecovered read error - auto reallocate failed\n");
    c->sense_buffer[0] = 0x04;
    fake::klog.clear();
    print_sense("sr", c);
    EXPECT_EQ(fake::klog, "srsd(8,0): old sense key Hardware Error\nNon-extended sense class 0 code 0x4 ");
    std::free(c);
}

// ---- The device flag list ----

std::vector<u8> answer(const char* vendor, const char* model)
{
    std::vector<u8> a(256, ' ');
    a[0] = 0;
    std::memcpy(&a[8], vendor, std::strlen(vendor));
    std::memcpy(&a[16], model, std::strlen(model));
    return a;
}

TEST(DeviceFlags, Rows)
{
    const struct {
        const char* vendor;
        const char* model;
        int flags;
    } cases[] = {
        {"TOSHIBA", "CDROM XM-3401TA", 0x200},
        {"  NEC", "CD-ROM DRIVE:841", 0x001},
        {"NEC", "CD-ROM DRIVE:84", 0},
        {"IOMEGA", "Io20S         *F", 0x008},
        {"IOMEGA", "Io20S         XF", 0},
        {"INSITE", "Floptical   F*8I", 0x008},
        {"iomega", "jaz 1GB", 0x021},
        {"NRC", "MBR-7.4", 0x012},
        {"SONY", "TSL-A500C", 0x002},
        {"Toshiba", "CDROM", 0},
        {"QEMU", "QEMU HARDDISK", 0},
    };
    for (const auto& k : cases) {
        auto a = answer(k.vendor, k.model);
        EXPECT_EQ(get_device_flags(a.data()), k.flags) << k.vendor << " " << k.model;
    }
}

TEST(DeviceFlags, SpacesAreSkippedToTheEndOfTheAnswerAndNoFurther)
{
    // An all-space vendor is compared from the first non-space byte of the
    // model field.
    auto a = answer("", "DGC     RAID");
    EXPECT_EQ(get_device_flags(a.data()), 0);
    // An answer of spaces only matches nothing; the sanitizer build checks
    // that nothing past its 256 bytes is read.
    auto* all = static_cast<u8*>(std::malloc(256));
    std::memset(all, ' ', 256);
    EXPECT_EQ(get_device_flags(all), 0);
    std::free(all);
}

// ---- /proc/scsi/scsi ----

TEST_F(Rig, ProcTextAndLoggingCommand)
{
    char page[4096];
    char* start = nullptr;
    // Only hosts without devices: "none".
    Scsi_Device* saved = h->devices;
    h->devices = nullptr;
    int n = scsi_proc_info(page, &start, 0, 3072, 0, 0);
    EXPECT_EQ(std::string(start, size_t(n)), "Attached devices: none\n");
    h->devices = saved;

    std::memcpy(d->vendor, "TOSHIBA ", 8);
    std::memcpy(d->model, "CDROM XM-3401TA ", 16);
    std::memcpy(d->rev, "0283", 4);
    d->type = TYPE_ROM;
    d->scsi_level = 2;
    n = scsi_proc_info(page, &start, 0, 3072, 0, 0);
    const std::string want = "Attached devices: \n"
                             "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
                             "  Vendor: TOSHIBA  Model: CDROM XM-3401TA  Rev: 0283\n"
                             "  Type:   CD-ROM                           ANSI SCSI revision: 01 CCS\n";
    EXPECT_EQ(std::string(start, size_t(n)), want);
    n = scsi_proc_info(page, &start, 25, 10, 0, 0);
    EXPECT_EQ(std::string(start, size_t(n)), want.substr(25, 10));
    EXPECT_EQ(scsi_proc_info(page, &start, 4000, 100, 0, 0), 0);

    char cmd[64];
    std::strcpy(cmd, "scsi log scan 5");
    scsi_logging_level = 0;
    fake::klog.clear();
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -22);
    EXPECT_EQ(scsi_logging_level, 5u << 6);
    EXPECT_EQ(fake::klog, "scsi logging level set to 0x00000140\n");
    std::strcpy(cmd, "scsi log bogus 5");
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -22);
    EXPECT_EQ(scsi_logging_level, 5u << 6);
    std::strcpy(cmd, "scsi log none");
    scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1);
    EXPECT_EQ(scsi_logging_level, 0u);

    std::strcpy(cmd, "scsi add-single-device 7 0 0 0");
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -6);
    std::strcpy(cmd, "scsi add-single-device 0 0 0 0");
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -38);
    std::strcpy(cmd, "scsi remove-single-device 0 0 5 0");
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -19);
    d->access_count = 1;
    std::strcpy(cmd, "scsi remove-single-device 0 0 0 0");
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), -16);
    d->access_count = 0;
    EXPECT_EQ(scsi_proc_info(cmd, nullptr, 0, int(std::strlen(cmd)), 0, 1), 0);
    EXPECT_EQ(h->devices, nullptr);
}

TEST(ProcLevels, RevisionText)
{
    Scsi_Host h{};
    Scsi_Device d{};
    d.host = &h;
    std::memset(d.vendor, 'V', 8);
    std::memset(d.model, 'M', 16);
    std::memcpy(d.rev, "1\x01\xff" "2", 4);
    const struct {
        int level;
        const char* tail;
    } cases[] = {{4, "revision: 03\n"}, {3, "revision: 02\n"}, {2, "revision: 01 CCS\n"},
                 {1, "revision: 01\n"}, {0, "revision: 00\n"}};
    for (const auto& k : cases) {
        d.scsi_level = u8(k.level);
        char buf[512];
        int size = 0;
        proc_print_scsidevice(&d, buf, &size, 0);
        std::string s(buf, size_t(size));
        EXPECT_NE(s.find("Rev: 1  2\n"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - std::strlen(k.tail)), k.tail);
    }
}

}  // namespace
