// Serving the floppy request queue, on the host with the controller's side
// faked: who takes on a request that arrives while the driver lock is being
// given up.
#include <gtest/gtest.h>
#include "fake_log.h"
#include "kernel_fakes.h"
#include "drivers/block/floppy.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>
#include <vemox/timer.h>
#include <cstring>

extern "C" {
blk_queue blk_dev[MAX_BLKDEV];
}
spinlock_t io_request_lock;
volatile unsigned long jiffies;

namespace {
// What the fakes of the driver's other steps saw.
int processes;       // process_fd_request calls
int unlocks;         // unlock_fdc calls
void (*on_unlock)();  // runs in unlock_fdc while the lock is still held
}  // namespace

namespace floppy {
int current_drive, fdc, usage_count, fdc_busy, command_status = -1, probing, use_virtual_dma;
long current_count_sectors;
int in_sector_offset, sector_t_, buffer_track, buffer_drive, buffer_max;
unsigned long lastredo, fake_change;
floppy_raw_cmd* raw_cmd;
floppy_raw_cmd default_raw_cmd;
floppy_format* _floppy;
floppy_format floppy_type[32];
floppy_format* current_type[N_DRIVE];
floppy_drive_params drive_params[N_DRIVE];
floppy_drive_struct drive_state[N_DRIVE];
floppy_write_errors write_errors[N_DRIVE];
int floppy_sizes[256];
int* errors;
u8 reply_buffer[16];
bool controller_failed;
const cont_t* cont;

request* fd_current() { return blk_dev[MAJOR_NR].current_request; }
bool trylock_fdc(int)
{
    if (fdc_busy)
        return false;
    fdc_busy = 1;
    return true;
}
void unlock_fdc()
{
    unlocks++;
    if (on_unlock)
        on_unlock();
    fdc_busy = 0;
}
void process_fd_request() { processes++; }
void is_alive(const char*) {}
void reschedule_timeout(int, const char*, int) {}
void floppy_off(unsigned) {}
void set_fdc(int drive) { current_drive = drive; }
void set_floppy(unsigned) {}
int start_motor(void (*)()) { return 0; }
int disk_change(int) { return 0; }
int next_valid_format() { return 0; }
int make_raw_rw_request() { return 2; }
void twaddle() {}
void floppy_start() {}
void schedule_bh(void (*)()) {}
int interpret_errors() { return 0; }
void bad_flp_intr() {}
int fd_get_dma_residue() { return 0; }
}  // namespace floppy

extern "C" {
int end_that_request_first(request*, int, const char*) { return 0; }
void end_that_request_last(request*) {}
}
void add_blkdev_randomness(int) {}

using namespace floppy;

namespace {

request late;

struct FloppyQueue : ::testing::Test {
    void SetUp() override
    {
        processes = unlocks = 0;
        on_unlock = nullptr;
        usage_count = 1;
        fdc_busy = 1;  // the queue is served with the lock held
        current_drive = N_DRIVE;
        memset(&late, 0, sizeof(late));
        late.rq_status = RQ_ACTIVE;
        late.rq_dev = MKDEV(2, 0);
        blk_dev[MAJOR_NR].current_request = nullptr;
    }
};

// With two processors a request can be queued on the other one between the
// server finding the queue empty and its giving up the lock: that
// processor's do_fd_request finds the driver busy and leaves the request to
// the holder. It must not be left for whoever comes next (the writer waits
// on its buffer until then, unkillable).
TEST_F(FloppyQueue, ARequestQueuedWhileTheLockIsGivenUpIsTakenOn)
{
    on_unlock = [] {
        blk_dev[MAJOR_NR].current_request = &late;
        do_fd_request();
    };
    redo_fd_request();
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(processes, 1) << "the late request was left waiting";
    EXPECT_EQ(fdc_busy, 1) << "the late request's server holds the lock";
}

// An empty queue is let go once, and nothing is started.
TEST_F(FloppyQueue, AnEmptyQueueGivesUpTheLockAndStartsNothing)
{
    redo_fd_request();
    EXPECT_EQ(unlocks, 1);
    EXPECT_EQ(processes, 0);
    EXPECT_EQ(fdc_busy, 0);

    // The queue's plug is no request either.
    fdc_busy = 1;
    blk_dev[MAJOR_NR].current_request = &blk_dev[MAJOR_NR].plug;
    redo_fd_request();
    EXPECT_EQ(processes, 0);
    EXPECT_EQ(fdc_busy, 0);
}

}  // namespace
