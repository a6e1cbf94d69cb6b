// Execution domains: the registry's rules, the personality call, the
// signal numbers a program of a domain sees, and the call gate of the
// built-in domain.
#include <gtest/gtest.h>
#include "proc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/personality.h>
#include <vemox/smp_lock.h>
#include <asm/ptrace.h>
#include <uapi/errno.h>

// The personality call holds the big kernel lock; one task runs here.
void lock_kernel() {}
void unlock_kernel() {}

namespace {

unsigned long swapped_map[32];
register_frame* gate_frame;
void foreign_gate(register_frame* regs) { gate_frame = regs; }

struct Domains : ::testing::Test {
    task_struct* self;
    exec_domain foreign{};
    void SetUp() override
    {
        proctest::reset();
        self = proctest::make_task(10, 100);
        self->exec_domain = &default_exec_domain;
        fake::current_task = self;
        for (unsigned long i = 0; i < 32; i++)
            swapped_map[i] = i;
        swapped_map[SIGUSR1] = SIGUSR2;
        swapped_map[SIGUSR2] = SIGUSR1;
        foreign = {"foreign", foreign_gate, 1, 1, swapped_map, swapped_map, nullptr, nullptr};
        gate_frame = nullptr;
    }
    void TearDown() override
    {
        unregister_exec_domain(&foreign);
        flush_signals(self);
    }
};

TEST_F(Domains, RegistryRules)
{
    EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
    EXPECT_EQ(register_exec_domain(&foreign), 0);
    EXPECT_EQ(register_exec_domain(&foreign), -EBUSY);
    exec_domain linked{};
    linked.next = &foreign;
    EXPECT_EQ(register_exec_domain(&linked), -EBUSY);
    // The newest domain serves its range; the built-in one the rest.
    EXPECT_EQ(lookup_exec_domain(0x4000001), &foreign);
    EXPECT_EQ(lookup_exec_domain(0x100), &default_exec_domain);
    EXPECT_EQ(lookup_exec_domain(0xff), &default_exec_domain);
    EXPECT_EQ(unregister_exec_domain(&foreign), 0);
    EXPECT_EQ(foreign.next, nullptr);
    EXPECT_EQ(unregister_exec_domain(&foreign), -EINVAL);
    EXPECT_EQ(lookup_exec_domain(1), &default_exec_domain);
}

TEST_F(Domains, PersonalityCall)
{
    EXPECT_EQ(sys_personality(0xffffffff), 0);
    EXPECT_EQ(sys_personality(0x100), 0);
    EXPECT_EQ(self->personality, 0x100u);
    EXPECT_EQ(self->exec_domain, &default_exec_domain);
    EXPECT_EQ(sys_personality(0xffffffff), 0x100);
    ASSERT_EQ(register_exec_domain(&foreign), 0);
    EXPECT_EQ(sys_personality(1), 0x100);
    EXPECT_EQ(self->exec_domain, &foreign);
}

TEST_F(Domains, FramesCarryTheProgramsSignalNumbers)
{
    EXPECT_EQ(signal_for_program(self, SIGUSR1), SIGUSR1);
    self->exec_domain = &foreign;
    EXPECT_EQ(signal_for_program(self, SIGUSR1), SIGUSR2);
    EXPECT_EQ(signal_for_program(self, SIGUSR2), SIGUSR1);
    EXPECT_EQ(signal_for_program(self, SIGSEGV), SIGSEGV);
    EXPECT_EQ(signal_for_program(self, 40), 40);  // real-time signals are never mapped
    self->exec_domain = nullptr;
    EXPECT_EQ(signal_for_program(self, SIGUSR1), SIGUSR1);
}

TEST_F(Domains, BuiltinGateGivesSegmentationFault)
{
    register_frame regs{};
    no_lcall7(&regs);
    EXPECT_EQ(self->personality, PER_SVR4_GATE);
    EXPECT_EQ(self->exec_domain, &default_exec_domain);
    EXPECT_TRUE(sigismember(&self->signal, SIGSEGV));
}

TEST_F(Domains, GateGoesToARegisteredForeignDomain)
{
    ASSERT_EQ(register_exec_domain(&foreign), 0);
    register_frame regs{};
    no_lcall7(&regs);
    EXPECT_EQ(self->exec_domain, &foreign);
    EXPECT_EQ(gate_frame, &regs);
    EXPECT_FALSE(sigismember(&self->signal, SIGSEGV));
}

}  // namespace
