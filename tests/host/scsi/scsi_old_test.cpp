// The old completion path over a fake adapter without the new error
// handling: the completion table, the second half of the tries behind a
// bus reset, the time-out ladder from abort to reset, and the old sense
// check.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "fake_log.h"
#include "scsi_fakes.h"
#include <vemox/scsi.h>
#include <asm/spinlock.h>

namespace {

std::vector<Scsi_Cmnd*> sent;
int queuecommand(Scsi_Cmnd* c, void (*)(Scsi_Cmnd*))
{
    sent.push_back(c);
    return 0;
}
std::vector<int> aborts;  // answers, in order
int abort_calls, reset_calls;
unsigned last_reset_flags;
int old_abort(Scsi_Cmnd*)
{
    int a = abort_calls < int(aborts.size()) ? aborts[size_t(abort_calls)] : SCSI_ABORT_SNOOZE;
    abort_calls++;
    return a;
}
int old_reset(Scsi_Cmnd*, unsigned f)
{
    reset_calls++;
    last_reset_flags = f;
    return SCSI_RESET_SUCCESS | SCSI_RESET_BUS_RESET;
}

std::vector<Scsi_Cmnd*> completed;
void upper_done(Scsi_Cmnd* c) { completed.push_back(c); }

Scsi_Host_Driver tmpl;

struct Old : ::testing::Test {
    Scsi_Host* h = nullptr;
    Scsi_Device* d = nullptr;

    void SetUp() override
    {
        scsifake::reset();
        fake::klog.clear();
        sent.clear();
        completed.clear();
        aborts.clear();
        abort_calls = reset_calls = 0;
        scsi_logging_level = 0;
        tmpl = {};
        tmpl.name = "old";
        tmpl.queuecommand = queuecommand;
        tmpl.old_abort = old_abort;
        tmpl.old_reset = old_reset;
        tmpl.queue_limit = 4;
        tmpl.cmds_per_lun = 2;
        h = scsi_register(&tmpl, 0);
        d = static_cast<Scsi_Device*>(std::calloc(1, sizeof(Scsi_Device)));
        d->host = h;
        d->online = 1;
        h->devices = d;
        scsi_build_commandblocks(d);
    }
    void TearDown() override
    {
        for (Scsi_Cmnd* c = d->command_list; c;) {
            Scsi_Cmnd* n = c->next;
            scsi_init_free(c, sizeof(Scsi_Cmnd));
            c = n;
        }
        std::free(d);
        h->devices = nullptr;
        scsi_unregister(h);
    }

    Scsi_Cmnd* send(u8 op, int tries)
    {
        spin_lock(&io_request_lock);
        Scsi_Cmnd* c = scsi_request_queueable(nullptr, d);
        u8 cmd[12] = {op};
        scsi_do_cmd(c, cmd, nullptr, 0, upper_done, 100, tries);
        spin_unlock(&io_request_lock);
        return c;
    }
    // The adapter completes c with result r.
    void complete(Scsi_Cmnd* c, int r)
    {
        c->result = r;
        spin_lock(&io_request_lock);
        scsi_old_done(c);
        spin_unlock(&io_request_lock);
    }
    void times_out(Scsi_Cmnd* c) { scsi_old_times_out(c); }
};

int result_of(int host, int status, int msg = 0) { return host << 16 | msg << 8 | status << 1; }

TEST_F(Old, TheCompletionTable)
{
    const struct {
        const char* what;
        int result;
        int sense_key;  // -1: none
        int driver;     // of the finished command; -1: sent again
    } rows[] = {
        {"good", result_of(DID_OK, GOOD), -1, 0},
        {"condition met", result_of(DID_OK, CONDITION_GOOD), -1, 0},
        {"busy", result_of(DID_OK, BUSY), -1, -1},
        {"queue full", result_of(DID_OK, QUEUE_FULL), -1, -1},
        {"reservation conflict", result_of(DID_OK, RESERVATION_CONFLICT), -1, 0},
        {"no connect", result_of(DID_NO_CONNECT, 0), -1, 0x27},
        {"bus busy", result_of(DID_BUS_BUSY, 0), -1, -1},
        {"bad target", result_of(DID_BAD_TARGET, 0), -1, 0x25},
        {"abort", result_of(DID_ABORT, 0), -1, 0x25},
        {"first time-out", result_of(DID_TIME_OUT, 0), -1, -1},
        {"bad interrupt", result_of(DID_BAD_INTR, 0), -1, 0x44},
        {"reset without check condition", result_of(DID_RESET, 0), -1, -1},
        {"message byte without a rule", result_of(DID_OK, GOOD, 4), -1, 0x27},
        {"check condition, medium error", result_of(DID_OK, CHECK_CONDITION), MEDIUM_ERROR, 0x28},
        {"check condition, recovered", result_of(DID_OK, CHECK_CONDITION), RECOVERED_ERROR, 0},
        {"check condition, illegal request", result_of(DID_OK, CHECK_CONDITION), ILLEGAL_REQUEST,
         0x28},
        {"check condition, no sense", result_of(DID_OK, CHECK_CONDITION), NO_SENSE, -1},
        {"reset, check condition, medium error", result_of(DID_RESET, CHECK_CONDITION),
         MEDIUM_ERROR, -1},
    };
    for (const auto& r : rows) {
        sent.clear();
        completed.clear();
        Scsi_Cmnd* c = send(0x28, 5);
        ASSERT_EQ(sent.size(), 1u) << r.what;
        if (r.sense_key >= 0) {
            c->sense_buffer[0] = 0x70;
            c->sense_buffer[2] = u8(r.sense_key);
        }
        complete(c, r.result);
        if (r.driver < 0) {
            EXPECT_EQ(sent.size(), 2u) << r.what;
            EXPECT_TRUE(completed.empty()) << r.what;
            complete(c, 0);
        } else {
            EXPECT_EQ(sent.size(), 1u) << r.what;
        }
        ASSERT_EQ(completed.size(), 1u) << r.what;
        if (r.driver >= 0) {
            EXPECT_EQ(driver_byte(c->result), r.driver) << r.what;
        }
        EXPECT_EQ(h->busy_count, 0) << r.what;
        spin_lock(&io_request_lock);
        scsi_release_command(c);
        spin_unlock(&io_request_lock);
    }
}

TEST_F(Old, ACheckConditionWithoutSenseAsksForIt)
{
    Scsi_Cmnd* c = send(0x28, 5);
    complete(c, result_of(DID_OK, CHECK_CONDITION));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(c->cmnd[0], REQUEST_SENSE);
    EXPECT_EQ(c->request_buffer, c->sense_buffer);
    // The sense arrives: a medium error ends the command with the sense.
    c->sense_buffer[0] = 0x70;
    c->sense_buffer[2] = MEDIUM_ERROR;
    complete(c, 0);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(driver_byte(c->result), 0x28);
}

TEST_F(Old, AnErrorWithFourTriesResetsTheBusBeforeTheThird)
{
    Scsi_Cmnd* c = send(0x28, 4);
    complete(c, result_of(DID_ERROR, 0));
    EXPECT_EQ(reset_calls, 0);
    complete(c, result_of(DID_ERROR, 0));
    EXPECT_EQ(reset_calls, 1);
    EXPECT_EQ(last_reset_flags, RESET_SYNCHRONOUS);
    EXPECT_TRUE(d->was_reset && d->expecting_cc_ua);
    EXPECT_EQ(sent.size(), 3u);
    complete(c, result_of(DID_ERROR, 0));
    EXPECT_EQ(reset_calls, 1);  // this command was reset already
    EXPECT_TRUE(completed.empty());
    complete(c, result_of(DID_ERROR, 0));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(driver_byte(c->result), 0x27);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(Old, ASecondInquiryTimeOutEndsAtOnce)
{
    Scsi_Cmnd* c = send(INQUIRY, 5);
    complete(c, result_of(DID_TIME_OUT, 0));
    EXPECT_TRUE(completed.empty());
    complete(c, result_of(DID_TIME_OUT, 0));
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(driver_byte(c->result), 0x26);
    EXPECT_EQ(c->retries, 0);
}

TEST_F(Old, AnAbortNotDoneNowReArmsOnceThenTheBusIsReset)
{
    Scsi_Cmnd* c = send(0x28, 5);
    int armed = scsifake::timers_added;
    times_out(c);
    EXPECT_EQ(abort_calls, 1);
    EXPECT_EQ(reset_calls, 0);
    EXPECT_GT(scsifake::timers_added, armed);
    times_out(c);
    EXPECT_EQ(abort_calls, 2);
    EXPECT_EQ(reset_calls, 1);
    EXPECT_EQ(last_reset_flags, RESET_ASYNCHRONOUS);
    EXPECT_NE(fake::klog.find("abort (pid"), std::string::npos);
    // An aborted command is answered with the reason the abort gave.
    c->abort_reason = DID_TIME_OUT;
    complete(c, result_of(DID_ABORT, 0));
}

TEST_F(Old, WithoutResetSlotTheResetDoesNotTakePlace)
{
    tmpl.old_reset = nullptr;
    Scsi_Cmnd* c = send(0x28, 5);
    spin_lock(&io_request_lock);
    EXPECT_EQ(scsi_reset(c, RESET_SYNCHRONOUS), 1);
    spin_unlock(&io_request_lock);
    complete(c, 0);
    EXPECT_EQ(completed.size(), 1u);
}

TEST(OldSense, Suggestions)
{
    Scsi_Device dv{};
    Scsi_Cmnd c{};
    c.device = &dv;
    const struct {
        int key;
        bool cc_ua;
        int want;
    } rows[] = {
        {NO_SENSE, false, 0},          {RECOVERED_ERROR, false, 0xff}, {NOT_READY, false, 0x20},
        {NOT_READY, true, 0x10},       {UNIT_ATTENTION, false, 0x20},  {MEDIUM_ERROR, false, 0x30},
        {MISCOMPARE, false, 0x30},     {ABORTED_COMMAND, false, 0x10}, {ILLEGAL_REQUEST, false, 0x20},
    };
    for (const auto& r : rows) {
        memset(c.sense_buffer, 0, 16);
        c.sense_buffer[0] = 0x70;
        c.sense_buffer[2] = u8(r.key);
        dv.expecting_cc_ua = r.cc_ua;
        EXPECT_EQ(check_sense(&c), r.want) << r.key;
    }
    c.sense_buffer[2] = 0x80;  // filemark
    EXPECT_EQ(check_sense(&c), 0x20);
    c.sense_buffer[0] = 0;
    c.flags = 0;
    EXPECT_EQ(check_sense(&c), 0x80);
    c.flags = 0x20;
    EXPECT_EQ(check_sense(&c), 0x10);
}

}  // namespace
