// The reboot call's checks and commands, Ctrl-Alt-Del, and the order and
// stop bit of notifier chains.
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>
#include "svc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/reboot.h>
#include <uapi/errno.h>
#include <uapi/reboot.h>

namespace {

struct call {
    int id;
    unsigned long event;
    std::string data;
};
std::vector<call> calls;

struct tagged {
    notifier_block nb;
    int id;
    int result;
};

int record(notifier_block* nb, unsigned long event, void* data)
{
    auto* t = reinterpret_cast<tagged*>(nb);
    calls.push_back({t->id, event, data ? static_cast<const char*>(data) : ""});
    return t->result;
}

std::vector<char*> restarts;
bool restarted;
std::string restart_cmd;

class Reboot : public ::testing::Test {
protected:
    void SetUp() override
    {
        svctest::reset();
        calls.clear();
        restarted = false;
        restart_cmd.clear();
        reboot_notifier_list = nullptr;
        C_A_D = 1;
        fake::on_machine_restart = [](char* cmd) {
            restarted = true;
            restart_cmd = cmd ? cmd : "(null)";
        };
    }
    void TearDown() override { reboot_notifier_list = nullptr; }

    long reboot(unsigned cmd, void* arg = nullptr, unsigned m2 = REBOOT_MAGIC2)
    {
        return sys_reboot(int(REBOOT_MAGIC1), int(m2), int(cmd), arg);
    }
};

TEST_F(Reboot, NeedsTheCapabilityBeforeTheGuardsAreLookedAt)
{
    fake::has_capability = 0;
    EXPECT_EQ(reboot(REBOOT_CMD_RESTART), -EPERM);
    EXPECT_EQ(sys_reboot(1, 2, int(REBOOT_CMD_RESTART), nullptr), -EPERM);
    EXPECT_FALSE(restarted);
}

TEST_F(Reboot, GuardWords)
{
    struct {
        unsigned m1, m2;
        long expect;
    } cases[] = {
        {REBOOT_MAGIC1, REBOOT_MAGIC2, 0},
        {REBOOT_MAGIC1, REBOOT_MAGIC2A, 0},
        {REBOOT_MAGIC1, REBOOT_MAGIC2B, 0},
        {REBOOT_MAGIC1, REBOOT_MAGIC1, -EINVAL},
        {REBOOT_MAGIC2, REBOOT_MAGIC2, -EINVAL},
        {0, 0, -EINVAL},
    };
    for (auto& c : cases) {
        C_A_D = 1;
        EXPECT_EQ(sys_reboot(int(c.m1), int(c.m2), int(REBOOT_CMD_CAD_OFF), nullptr), c.expect)
            << std::hex << c.m1 << " " << c.m2;
        EXPECT_EQ(C_A_D, c.expect ? 1 : 0);
        EXPECT_EQ(svctest::lock_depth, 0);
    }
}

TEST_F(Reboot, UnknownCommandLeavesCtrlAltDelAlone)
{
    C_A_D = 0;
    EXPECT_EQ(reboot(0x12345678), -EINVAL);
    EXPECT_EQ(C_A_D, 0);
    EXPECT_EQ(svctest::lock_depth, 0);
    EXPECT_EQ(reboot(REBOOT_CMD_CAD_ON), 0);
    EXPECT_EQ(C_A_D, 1);
}

TEST_F(Reboot, CommandsTellTheChainThenActWithTheirMessage)
{
    tagged t{{record, nullptr, 0}, 1, NOTIFY_OK};
    register_reboot_notifier(&t.nb);

    EXPECT_EQ(reboot(REBOOT_CMD_RESTART), 0);  // the fake restart returns
    EXPECT_TRUE(restarted);
    EXPECT_EQ(restart_cmd, "(null)");
    EXPECT_NE(fake::messages.find("<0>Restarting system.\n"), std::string::npos);

    EXPECT_THROW(reboot(REBOOT_CMD_HALT), std::runtime_error);
    EXPECT_EQ(svctest::halts, 1);
    EXPECT_NE(fake::messages.find("<0>System halted.\n"), std::string::npos);

    svctest::lock_depth = 0;
    EXPECT_THROW(reboot(REBOOT_CMD_POWER_OFF), std::runtime_error);
    EXPECT_EQ(svctest::power_offs, 1);
    EXPECT_NE(fake::messages.find("<0>Power down.\n"), std::string::npos);
    EXPECT_EQ(svctest::exits, 2);

    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].event, SYS_RESTART);
    EXPECT_EQ(calls[1].event, SYS_HALT);
    EXPECT_EQ(calls[2].event, SYS_POWER_OFF);
}

TEST_F(Reboot, RestartWithCommandPassesTheTextAndBoundsIt)
{
    tagged t{{record, nullptr, 0}, 1, NOTIFY_OK};
    register_reboot_notifier(&t.nb);
    char cmd[] = "rescue";
    EXPECT_EQ(reboot(REBOOT_CMD_RESTART2, cmd), 0);
    EXPECT_EQ(restart_cmd, "rescue");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, "rescue");
    EXPECT_NE(fake::messages.find("<0>Restarting system with command 'rescue'.\n"), std::string::npos);

    std::string longer(400, 'x');
    EXPECT_EQ(reboot(REBOOT_CMD_RESTART2, longer.data()), 0);
    EXPECT_EQ(restart_cmd, std::string(255, 'x'));
}

TEST_F(Reboot, RestartWithUnreadableCommandFaultsWithoutRestarting)
{
    char cmd[] = "abc";
    fake::fault_begin = cmd;
    fake::fault_end = cmd + sizeof cmd;
    EXPECT_EQ(reboot(REBOOT_CMD_RESTART2, cmd), -EFAULT);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(svctest::lock_depth, 0);
}

TEST_F(Reboot, CtrlAltDel)
{
    tagged t{{record, nullptr, 0}, 1, NOTIFY_OK};
    register_reboot_notifier(&t.nb);
    C_A_D = 0;
    ctrl_alt_del();
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(svctest::kills, 1);
    EXPECT_EQ(svctest::kill_pid, 1);
    EXPECT_EQ(svctest::kill_sig, 2);

    C_A_D = 1;
    ctrl_alt_del();
    EXPECT_TRUE(restarted);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].event, SYS_RESTART);
    EXPECT_EQ(svctest::kills, 1);
}

TEST_F(Reboot, ChainOrderIsPriorityThenRegistration)
{
    tagged a{{record, nullptr, 5}, 1, NOTIFY_OK}, b{{record, nullptr, 10}, 2, NOTIFY_OK},
        c{{record, nullptr, 5}, 3, NOTIFY_OK}, d{{record, nullptr, -1}, 4, NOTIFY_OK};
    for (tagged* t : {&a, &b, &c, &d})
        EXPECT_EQ(register_reboot_notifier(&t->nb), 0);
    notifier_call_chain(&reboot_notifier_list, 7, nullptr);
    std::vector<int> order;
    for (auto& k : calls)
        order.push_back(k.id);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4}));
}

TEST_F(Reboot, StopBitEndsTheWalk)
{
    tagged a{{record, nullptr, 3}, 1, NOTIFY_OK}, b{{record, nullptr, 2}, 2, NOTIFY_STOP_MASK | NOTIFY_OK},
        c{{record, nullptr, 1}, 3, NOTIFY_OK};
    for (tagged* t : {&a, &b, &c})
        register_reboot_notifier(&t->nb);
    EXPECT_EQ(notifier_call_chain(&reboot_notifier_list, 1, nullptr), NOTIFY_STOP_MASK | NOTIFY_OK);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].id, 2);
}

TEST_F(Reboot, UnregisterUnlinksOnlyEntriesOnTheChain)
{
    tagged a{{record, nullptr, 3}, 1, NOTIFY_OK}, b{{record, nullptr, 2}, 2, NOTIFY_OK},
        never{{record, nullptr, 1}, 3, NOTIFY_OK};
    register_reboot_notifier(&a.nb);
    register_reboot_notifier(&b.nb);
    EXPECT_EQ(unregister_reboot_notifier(&never.nb), -ENOENT);
    EXPECT_EQ(unregister_reboot_notifier(&a.nb), 0);
    EXPECT_EQ(unregister_reboot_notifier(&a.nb), -ENOENT);
    notifier_call_chain(&reboot_notifier_list, 1, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, 2);
}

}  // namespace
