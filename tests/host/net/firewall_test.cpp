// The firewall chain registry: call order by priority, verdicts passed on,
// the policy at the end, and the bounds of both operations.
#include <gtest/gtest.h>
#include <string>
#include "net_fakes.h"
#include <vemox/firewall.h>

namespace {

std::string calls;

struct record {
    firewall_ops ops;
    char name;
    int verdict;
};

int check(firewall_ops* self, int, netdevice*, void*, void*, sk_buff**)
{
    auto* r = reinterpret_cast<record*>(self);
    calls += r->name;
    return r->verdict;
}

record make(char name, int priority, int verdict)
{
    return {{nullptr, check, check, check, 2, priority}, name, verdict};
}

class Firewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        netfake::reset();
        fwchain_init();
        calls.clear();
    }
};

TEST_F(Firewall, AnEmptyChainGivesThePolicy)
{
    EXPECT_EQ(call_fw_firewall(2, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(call_in_firewall(31, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(call_out_firewall(0, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
}

TEST_F(Firewall, RecordsAreCalledByPriorityThenRegistrationOrder)
{
    record a = make('a', 0, FW_SKIP), b = make('b', 0, FW_SKIP), c = make('c', 10, FW_SKIP),
           d = make('d', -1, FW_SKIP);
    for (record* r : {&a, &b, &c, &d})
        EXPECT_EQ(register_firewall(2, &r->ops), 0);
    EXPECT_EQ(call_in_firewall(2, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(calls, "cabd");

    // The first answer other than 5 is returned as it is.
    b.verdict = -1;
    calls.clear();
    EXPECT_EQ(call_out_firewall(2, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(calls, "cab");
    b.verdict = 4;
    calls.clear();
    EXPECT_EQ(call_fw_firewall(2, nullptr, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(calls, "cab");
    // Other families are untouched.
    calls.clear();
    EXPECT_EQ(call_in_firewall(3, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(calls, "");

    EXPECT_EQ(unregister_firewall(2, &b.ops), 0);
    EXPECT_EQ(unregister_firewall(2, &b.ops), -ENOENT);
    calls.clear();
    EXPECT_EQ(call_in_firewall(2, nullptr, nullptr, nullptr, nullptr), FW_ACCEPT);
    EXPECT_EQ(calls, "cad");
    for (record* r : {&a, &c, &d})
        EXPECT_EQ(unregister_firewall(2, &r->ops), 0);
}

TEST_F(Firewall, FamiliesOutsideTheTableAreRefused)
{
    record a = make('a', 0, FW_SKIP);
    for (int pf : {32, -1, 1000}) {
        EXPECT_EQ(register_firewall(pf, &a.ops), -EINVAL);
        EXPECT_EQ(unregister_firewall(pf, &a.ops), -EINVAL);
    }
    EXPECT_EQ(unregister_firewall(5, &a.ops), -ENOENT);
}

}  // namespace
