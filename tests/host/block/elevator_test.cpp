// The block layer's queues: plugging, the elevator's merges (back, front,
// and the fusing of two requests a merge made contiguous), the request-slot
// limits, the end-of-device check, request completion and the elevator
// ioctls. Buffers are the test's own; drivers are fakes that count calls.
#include "fake_log.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "../fakes/kernel_fakes.h"
#include <vemox/blkdev.h>
#include <vemox/kernel_stat.h>
#include <vemox/timer.h>
#include <uapi/errno.h>

// What the block layer calls outside itself.
kernel_stat kstat;
volatile unsigned long jiffies;
extern "C" {
task_queue tq_timer, tq_immediate, tq_scheduler, tq_disk;
spinlock_t tqueue_lock;
int rd_init() { return 0; }
void rd_ready_for_write(buffer_head*) {}
int ide_init() { return 0; }
int floppy_init() { return 0; }
int md_init() { return 0; }
// No arrays here: every array buffer is refused, as by a driver without arrays.
int md_map(kdev_t, kdev_t*, unsigned long*, unsigned long) { return -6; }
int md_make_request(buffer_head* bh, int)
{
    bh->b_end_io(bh, 0);
    return 0;
}
void __wait_on_buffer(buffer_head*) {}
void refile_buffer(buffer_head*) {}
void __up(semaphore*) {}
}
gendisk* major_gendisk[MAX_BLKDEV];
void add_wait_queue(waitqueue**, waitqueue*) {}
void remove_wait_queue(waitqueue**, waitqueue*) {}
extern "C" void schedule() {}
struct task_struct;
namespace fake {
task_struct* current_task;
}

namespace {

int driver_calls;
void counting_driver() { driver_calls++; }

struct completion {
    buffer_head* bh;
    int uptodate;
};
std::vector<completion> completions;

void note_end_io(buffer_head* bh, int uptodate)
{
    completions.push_back({bh, uptodate});
    clear_bit(BH_Lock, &bh->b_state);
}

// Memory for buffers: block i's data lie at pool + i * size, so buffers of
// neighbouring blocks are contiguous in memory too.
char pool[64 * 1024];

struct Elevator : ::testing::Test {
    std::vector<buffer_head*> made;

    void SetUp() override
    {
        blk_dev_init();
        memset(blk_size, 0, sizeof(blk_size));
        memset(blksize_size, 0, sizeof(blksize_size));
        memset(max_segments, 0, sizeof(max_segments));
        tq_disk = nullptr;
        driver_calls = 0;
        completions.clear();
        fake::klog.clear();
        fake::has_capability = 1;
    }
    void TearDown() override
    {
        for (buffer_head* bh : made)
            delete bh;
    }

    // A buffer of `size` bytes for block `block` of dev; its data sit at
    // pool + data_block * size (default: the block itself).
    buffer_head* buffer(kdev_t dev, unsigned long block, unsigned long state = 0,
                        unsigned size = 1024, long data_block = -1)
    {
        auto* bh = new buffer_head{};
        bh->b_dev = dev;
        bh->b_blocknr = block;
        bh->b_size = size;
        bh->b_data = pool + (data_block < 0 ? block : data_block) * size;
        bh->b_state = state;
        bh->b_end_io = note_end_io;
        made.push_back(bh);
        return bh;
    }

    void submit(int rw, buffer_head* bh) { ll_rw_block(rw, 1, &bh); }

    // Requests queued behind the plug (or at the head when not plugged).
    std::vector<request*> queued(unsigned major)
    {
        std::vector<request*> v;
        request* r = blk_dev[major].current_request;
        if (r == &blk_dev[major].plug)
            r = r->next;
        for (; r; r = r->next)
            v.push_back(r);
        return v;
    }
};

constexpr unsigned long DIRTY = 1u << BH_Dirty | 1u << BH_Uptodate;

TEST_F(Elevator, FirstBufferPlugsTheQueueUntilTheDiskQueueRuns)
{
    blk_dev[3].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(3, 0), 4));
    submit(READ, buffer(MKDEV(3, 0), 5));
    EXPECT_EQ(blk_dev[3].current_request, &blk_dev[3].plug);
    EXPECT_EQ(driver_calls, 0);
    ASSERT_EQ(queued(3).size(), 1u);
    run_task_queue(&tq_disk);
    EXPECT_EQ(driver_calls, 1);
    ASSERT_NE(blk_dev[3].current_request, nullptr);
    EXPECT_EQ(blk_dev[3].current_request->sector, 8u);
    EXPECT_EQ(blk_dev[3].current_request->nr_sectors, 4u);
    EXPECT_EQ(blk_dev[3].plug.next, nullptr);

    // Drivers that take requests off the queue are called after every
    // request added, plugged or not: they look for the plug themselves.
    blk_dev[8].request_fn = counting_driver;
    driver_calls = 0;
    submit(READ, buffer(MKDEV(8, 0), 4));
    EXPECT_EQ(blk_dev[8].current_request, &blk_dev[8].plug);
    EXPECT_EQ(driver_calls, 1);
}

TEST_F(Elevator, UnpluggedMajorsStartTheDriverAtOnce)
{
    for (unsigned major : {7u, 39u, 43u}) {
        blk_dev[major].request_fn = counting_driver;
        driver_calls = 0;
        submit(READ, buffer(MKDEV(major, 0), 1));
        EXPECT_NE(blk_dev[major].current_request, &blk_dev[major].plug) << major;
        EXPECT_EQ(driver_calls, 1) << major;
        EXPECT_EQ(tq_disk, nullptr) << major;
    }
}

TEST_F(Elevator, BackAndFrontMergesGrowOneRequest)
{
    blk_dev[8].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(8, 0), 5));
    submit(READ, buffer(MKDEV(8, 0), 6));  // behind
    submit(READ, buffer(MKDEV(8, 0), 4));  // in front
    auto q = queued(8);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->sector, 8u);
    EXPECT_EQ(q[0]->nr_sectors, 6u);
    EXPECT_EQ(q[0]->nr_segments, 1u);  // the data are contiguous
    EXPECT_EQ(q[0]->current_nr_sectors, 2u);
    EXPECT_EQ(q[0]->buffer, pool + 4 * 1024);
    EXPECT_EQ(q[0]->bh->b_blocknr, 4u);
    EXPECT_EQ(q[0]->bhtail->b_blocknr, 6u);
}

TEST_F(Elevator, ScatteredDataCountSegmentsUpToTheLimit)
{
    static int one_segment[256];
    for (int& v : one_segment)
        v = 1;
    blk_dev[8].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(8, 0), 5, 0, 1024, 20));
    submit(READ, buffer(MKDEV(8, 0), 6, 0, 1024, 30));  // not contiguous: 2 segments
    auto q = queued(8);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->nr_segments, 2u);

    max_segments[8] = one_segment;
    submit(READ, buffer(MKDEV(8, 1), 5, 0, 1024, 20));
    submit(READ, buffer(MKDEV(8, 1), 6, 0, 1024, 30));
    EXPECT_EQ(queued(8).size(), 3u);
}

TEST_F(Elevator, ABackMergeFusesTheRequestsItMakesContiguous)
{
    blk_dev[8].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(8, 0), 2));
    submit(READ, buffer(MKDEV(8, 0), 4));
    ASSERT_EQ(queued(8).size(), 2u);
    int active_before = 0;
    for (request& r : all_requests)
        active_before += r.rq_status == RQ_ACTIVE;
    submit(READ, buffer(MKDEV(8, 0), 3));
    auto q = queued(8);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->sector, 4u);
    EXPECT_EQ(q[0]->nr_sectors, 6u);
    int active_after = 0;
    for (request& r : all_requests)
        active_after += r.rq_status == RQ_ACTIVE;
    EXPECT_EQ(active_after, active_before - 1);
    // The chain runs in block order across the fused requests.
    std::vector<unsigned long> blocks;
    for (buffer_head* bh = q[0]->bh; bh; bh = bh->b_reqnext)
        blocks.push_back(bh->b_blocknr);
    EXPECT_EQ(blocks, (std::vector<unsigned long>{2, 3, 4}));
}

TEST_F(Elevator, RequestsOfOtherKindsOrDevicesAreNotMerged)
{
    blk_dev[8].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(8, 0), 5));
    submit(WRITE, buffer(MKDEV(8, 0), 6, DIRTY));
    submit(READ, buffer(MKDEV(8, 1), 6));
    EXPECT_EQ(queued(8).size(), 3u);
}

TEST_F(Elevator, BusyHeadRequestIsNeverExtended)
{
    blk_dev[3].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(3, 0), 5));
    run_task_queue(&tq_disk);  // the driver now works on the head request
    request* head = blk_dev[3].current_request;
    ASSERT_NE(head, nullptr);
    submit(READ, buffer(MKDEV(3, 0), 6));
    EXPECT_EQ(head->nr_sectors, 2u);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->sector, 12u);
    // The second request, behind the head, does take merges.
    submit(READ, buffer(MKDEV(3, 0), 7));
    EXPECT_EQ(head->next->nr_sectors, 4u);
}

TEST_F(Elevator, OtherMajorsQueueWithoutMerging)
{
    blk_dev[60].request_fn = counting_driver;
    submit(READ, buffer(MKDEV(60, 0), 5));
    submit(READ, buffer(MKDEV(60, 0), 6));
    EXPECT_EQ(queued(60).size(), 2u);
}

TEST_F(Elevator, NewRequestsAreSortedIntoTheSweep)
{
    blk_dev[8].request_fn = counting_driver;
    for (unsigned long b : {10ul, 30ul, 20ul})
        submit(READ, buffer(MKDEV(8, 0), b));
    std::vector<unsigned long> sectors;
    for (request* r : queued(8))
        sectors.push_back(r->sector);
    EXPECT_EQ(sectors, (std::vector<unsigned long>{20, 40, 60}));
}

TEST_F(Elevator, WritesLeaveTheLastRecordsToReads)
{
    blk_dev[8].request_fn = counting_driver;
    for (int i = 0; i < 85; i++)
        all_requests[i].rq_status = RQ_ACTIVE;
    buffer_head* w = buffer(MKDEV(8, 0), 50, DIRTY);
    submit(WRITEA, w);  // no record for a write: an ahead request is dropped
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].bh, w);
    EXPECT_TRUE(queued(8).empty());
    EXPECT_TRUE(test_bit(BH_Dirty, &w->b_state));  // still to be written

    submit(READ, buffer(MKDEV(8, 0), 70));
    ASSERT_EQ(queued(8).size(), 1u);
    request* r = queued(8)[0];
    EXPECT_GE(r - all_requests, 85);
}

TEST_F(Elevator, ReadAheadWithoutAFreeRecordEndsAtOnce)
{
    blk_dev[8].request_fn = counting_driver;
    for (request& r : all_requests)
        r.rq_status = RQ_ACTIVE;
    buffer_head* bh = buffer(MKDEV(8, 0), 3);
    submit(READA, bh);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].uptodate, 0);
    EXPECT_TRUE(queued(8).empty());
}

TEST_F(Elevator, BuffersNeedingNoIoCompleteAtOnce)
{
    blk_dev[8].request_fn = counting_driver;
    buffer_head* fresh = buffer(MKDEV(8, 0), 1, 1u << BH_Uptodate);
    buffer_head* clean = buffer(MKDEV(8, 0), 2, 1u << BH_Uptodate);
    buffer_head* locked = buffer(MKDEV(8, 0), 3, 1u << BH_Lock);
    submit(READ, fresh);
    submit(WRITE, clean);
    submit(READ, locked);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].uptodate, 1);
    EXPECT_EQ(completions[1].uptodate, 1);
    EXPECT_TRUE(queued(8).empty());
}

TEST_F(Elevator, EndOfDeviceRefusesEverySectorPastTheEnd)
{
    static int sizes[256];
    static int half_k[256];
    sizes[0] = 10;  // KB: sectors 0..19
    for (int& v : half_k)
        v = 512;
    blk_size[8] = sizes;
    blk_dev[8].request_fn = counting_driver;
    struct {
        unsigned size;
        unsigned long block;
        bool accepted;
    } cases[] = {
        {1024, 9, true},    // sectors 18-19
        {1024, 10, false},  // sectors 20-21
        {512, 19, true},    // sector 19, the last
        {512, 20, false},   // sector 20: one past the end
    };
    for (auto& c : cases) {
        blksize_size[8] = c.size == 512 ? half_k : nullptr;
        completions.clear();
        buffer_head* bh = buffer(MKDEV(8, 0), c.block, 0, c.size);
        submit(READ, bh);
        if (c.accepted) {
            EXPECT_TRUE(completions.empty()) << c.block;
        } else {
            ASSERT_EQ(completions.size(), 1u) << c.block;
            EXPECT_EQ(completions[0].uptodate, 0);
            EXPECT_EQ(bh->b_state, 0u);
        }
    }
    EXPECT_NE(fake::klog.find("attempt to access beyond end of device"), std::string::npos);
}

TEST_F(Elevator, WholeCallsFailBeforeAnythingIsQueued)
{
    blk_dev[8].request_fn = counting_driver;
    buffer_head* a = buffer(MKDEV(8, 0), 1, DIRTY);
    buffer_head* b = buffer(MKDEV(8, 0), 2, DIRTY, 512);
    buffer_head* list[] = {nullptr, a, nullptr, b};
    ll_rw_block(WRITE, 4, list);  // b has the wrong size
    EXPECT_EQ(completions.size(), 2u);
    EXPECT_TRUE(queued(8).empty());
    EXPECT_EQ(a->b_state & DIRTY, 0u);

    completions.clear();
    set_device_ro(MKDEV(8, 0), 1);
    buffer_head* c = buffer(MKDEV(8, 0), 3, DIRTY);
    // Dirtied again while an earlier write of it is in flight: that write
    // owns it and ends it; the refused call must not.
    buffer_head* in_flight = buffer(MKDEV(8, 0), 4, DIRTY | 1u << BH_Lock | 1u << BH_Uptodate);
    buffer_head* both[] = {c, in_flight};
    ll_rw_block(WRITE, 2, both);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].bh, c);
    EXPECT_EQ(completions[0].uptodate, 0);
    EXPECT_EQ(c->b_state & (1u << BH_Lock), 0u);
    EXPECT_EQ(in_flight->b_state, DIRTY | 1u << BH_Lock | 1u << BH_Uptodate);

    completions.clear();
    submit(READ, buffer(MKDEV(200, 0), 3));  // no driver
    EXPECT_EQ(completions.size(), 1u);

    buffer_head* none[] = {nullptr, nullptr};
    ll_rw_block(READ, 2, none);
}

TEST_F(Elevator, FailedBufferIsSkippedByTheRequest)
{
    request req{};
    buffer_head* a = buffer(MKDEV(8, 0), 5);
    buffer_head* b = buffer(MKDEV(8, 0), 6);
    a->b_reqnext = b;
    req.rq_dev = MKDEV(8, 0);
    req.bh = a;
    req.bhtail = b;
    req.sector = 10;
    req.nr_sectors = 6;
    EXPECT_EQ(end_that_request_first(&req, 0, "test"), 1);
    EXPECT_EQ(req.sector, 12u);
    EXPECT_EQ(req.nr_sectors, 4u);
    EXPECT_EQ(req.bh, b);
    EXPECT_EQ(a->b_reqnext, nullptr);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].uptodate, 0);
    EXPECT_NE(fake::klog.find("end_request: I/O error, dev 08:00 (test), sector 10"),
              std::string::npos);
    EXPECT_EQ(end_that_request_first(&req, 1, "test"), 0);
}

// A device that fails every request prints at most 5 error lines a minute,
// then the number left out; another device's failures are counted apart.
TEST_F(Elevator, RepeatedIoErrorsAreLimitedPerDevice)
{
    auto fail = [](kdev_t dev, int times) {
        for (int i = 0; i < times; i++) {
            request req{};
            req.rq_dev = dev;
            req.sector = 100 + unsigned(i);
            EXPECT_EQ(end_that_request_first(&req, 0, "hda"), 0);
        }
    };
    auto count = [](const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = fake::klog.find(what, at)) != std::string::npos; at += what.size())
            n++;
        return n;
    };
    jiffies = jiffies + 1000 * HZ;
    fail(MKDEV(3, 0), 20);
    fail(MKDEV(3, 64), 2);
    EXPECT_EQ(count("end_request: I/O error, dev 03:00 (hda)"), 5u);
    EXPECT_EQ(count("end_request: I/O error, dev 03:40 (hda)"), 2u);
    EXPECT_EQ(count("suppressed"), 0u);

    fake::klog.clear();
    jiffies = jiffies + 60 * HZ;
    fail(MKDEV(3, 0), 1);
    EXPECT_EQ(fake::klog, "end_request: 15 more I/O errors on dev 03:00 suppressed\n"
                          "end_request: I/O error, dev 03:00 (hda), sector 100\n");
}

TEST_F(Elevator, ElevatorIoctls)
{
    blkelv_ioctl_arg arg{};
    EXPECT_EQ(blkelv_ioctl(MKDEV(3, 0), BLKELVGET, reinterpret_cast<unsigned long>(&arg)), 0);
    EXPECT_EQ(arg.queue_ID, 251);
    EXPECT_EQ(arg.read_latency, 128);
    EXPECT_EQ(arg.write_latency, 8192);
    EXPECT_EQ(arg.max_write_segments, 4);

    struct {
        int read, write, segs;
        int result;
    } cases[] = {{10, 20, 0, -EINVAL}, {-1, 20, 2, -EINVAL}, {10, -1, 2, -EINVAL}, {10, 20, 2, 0}};
    for (auto& c : cases) {
        blkelv_ioctl_arg set{99, c.read, c.write, c.segs};
        EXPECT_EQ(blkelv_ioctl(MKDEV(3, 0), BLKELVSET, reinterpret_cast<unsigned long>(&set)),
                  c.result);
    }
    EXPECT_EQ(blk_dev[3].elevator.read_latency, 10);
    EXPECT_EQ(blk_dev[3].elevator.queue_ID, 251);

    // Retuning a whole major is the administrator's business.
    fake::has_capability = 0;
    blkelv_ioctl_arg set{0, 1, 1, 1};
    EXPECT_EQ(blkelv_ioctl(MKDEV(3, 0), BLKELVSET, reinterpret_cast<unsigned long>(&set)),
              -EACCES);
    EXPECT_EQ(blk_dev[3].elevator.read_latency, 10);
    EXPECT_EQ(blkelv_ioctl(MKDEV(3, 0), 0x1234, 0), -EINVAL);
}

TEST_F(Elevator, ReadOnlyBits)
{
    set_device_ro(MKDEV(8, 33), 1);
    EXPECT_TRUE(is_read_only(MKDEV(8, 33)));
    EXPECT_FALSE(is_read_only(MKDEV(8, 32)));
    EXPECT_FALSE(is_read_only(MKDEV(8, 1)));
    set_device_ro(MKDEV(8, 33), 0);
    EXPECT_FALSE(is_read_only(MKDEV(8, 33)));
}

}  // namespace
