// The parity routines against a plain XOR on the host processor, the
// floating-point state around the MMX ones, and the start-up measurement
// with a tick counter driven by a second thread.
#include "fake_log.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>
#include <asm/processor.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include "drivers/block/xor.h"

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

volatile unsigned long jiffies;
extern "C" cpu_info boot_cpu_data;
cpu_info boot_cpu_data;

namespace {
bool no_memory = false;
int areas = 0;
}  // namespace

unsigned long __get_free_pages(unsigned, unsigned long order)
{
    if (no_memory)
        return 0;
    areas++;
    return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096ul << order));
}
void free_pages(unsigned long addr, unsigned long)
{
    areas--;
    std::free(reinterpret_cast<void*>(addr));
}

namespace {

task_struct owner_task;

struct Buffers {
    std::vector<std::vector<u32>> data;
    std::vector<buffer_head> heads;
    std::vector<buffer_head*> ptrs;

    Buffers(int n, size_t bytes, unsigned seed) : data(n), heads(n), ptrs(n)
    {
        std::mt19937 rng(seed);
        for (int i = 0; i < n; i++) {
            data[i].resize(bytes / 4);
            for (u32& w : data[i])
                w = rng();
            heads[i] = buffer_head{};
            heads[i].b_data = reinterpret_cast<char*>(data[i].data());
            heads[i].b_size = bytes;
            ptrs[i] = &heads[i];
        }
    }
};

class Xor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test process owns its coprocessor: the MMX routines must not
        // touch the task-switched flag (privileged here).
        owner_task.flags = PF_USEDFPU;
        fake::current_task = &owner_task;
        fake::klog.clear();
    }
};

TEST_F(Xor, EveryRoutineMatchesAPlainXor)
{
    for (xor_block_template* r : xor_routines) {
        for (unsigned count = 1; count <= 6; count++) {
            SCOPED_TRACE(testing::Message() << r->name << " count " << count);
            Buffers b(6, 4096, count * 77 + 1);
            std::vector<u32> expect = b.data[0];
            if (count >= 2 && count <= 5)
                for (unsigned s = 1; s < count; s++)
                    for (size_t w = 0; w < expect.size(); w++)
                        expect[w] ^= b.data[s][w];
            std::vector<std::vector<u32>> sources(b.data.begin() + 1, b.data.end());
            r->xor_block(count, b.ptrs.data());
            EXPECT_EQ(b.data[0], expect);
            for (int s = 1; s < 6; s++)
                EXPECT_EQ(b.data[s], sources[s - 1]) << "source " << s << " changed";
        }
    }
}

TEST_F(Xor, OnlyWholeLinesAreProcessed)
{
    // 3904 bytes: 30 lines of 128, 61 of 64 and 122 of 32 bytes.
    struct Case {
        int routine;
        size_t done;
    } cases[] = {{0, 3840}, {1, 3904}, {2, 3904}, {3, 3904}};
    for (const Case& c : cases) {
        xor_block_template* r = xor_routines[c.routine];
        SCOPED_TRACE(r->name);
        Buffers b(2, 4096, 5);
        std::vector<u32> before = b.data[0];
        b.heads[0].b_size = 3904;
        r->xor_block(2, b.ptrs.data());
        for (size_t w = 0; w < before.size(); w++) {
            u32 want = w * 4 < c.done ? before[w] ^ b.data[1][w] : before[w];
            ASSERT_EQ(b.data[0][w], want) << "word " << w;
        }
    }
}

TEST_F(Xor, MmxRoutinesKeepTheFloatingPointState)
{
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(xor_routines[i]->name);
        Buffers b(3, 4096, 9);
        volatile double x = 1.0 / 3.0;
        double y = x;
        // A value held on the register stack across the call, and the
        // control word (rounding toward zero).
        unsigned short cw = 0x0f7f, cw_after = 0;
        long double held = 2.5L;
        asm volatile("fldcw %0" : : "m"(cw));
        asm volatile("fldt %0" : : "m"(held));
        xor_routines[i]->xor_block(3, b.ptrs.data());
        long double back = 0;
        asm volatile("fstpt %0" : "=m"(back));
        asm volatile("fnstcw %0" : "=m"(cw_after));
        unsigned short standard = 0x037f;
        asm volatile("fldcw %0" : : "m"(standard));
        EXPECT_EQ(back, 2.5L);
        EXPECT_EQ(cw_after, cw);
        EXPECT_EQ(y * 3.0, x * 3.0);
    }
}

TEST_F(Xor, FastestRoutineWinsAndTiesGoToTheLaterMeasured)
{
    xor_block_template a{"a", nullptr, 500, nullptr}, b{"b", nullptr, 700, &a},
        c{"c", nullptr, 700, &b};  // list c, b, a: c was measured last
    EXPECT_EQ(xor_fastest(&c), &c);
    b.speed = 800;
    EXPECT_EQ(xor_fastest(&c), &b);
}

TEST_F(Xor, CalibrationMeasuresAndChoosesOne)
{
    // The third round: a processor with MMX booted with "no387", whose MMX
    // instructions would trap to the emulator.
    for (int round = 0; round < 3; round++) {
        bool mmx = round == 0;
        SCOPED_TRACE(round == 0 ? "MMX" : round == 1 ? "no MMX" : "MMX without the coprocessor");
        fake::klog.clear();
        xor_functions = nullptr;
        boot_cpu_data.x86_capability = round != 1 ? 1u << 23 : 0;
        boot_cpu_data.hard_math = round != 2;
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            while (!done) {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                jiffies = jiffies + 1;
            }
        });
        calibrate_xor_block();
        done = true;
        ticker.join();
        EXPECT_EQ(areas, 0);
        const std::string& log = fake::klog;
        EXPECT_EQ(log.rfind("<6>raid5: measuring checksumming speed\n", 0), 0u) << log;
        EXPECT_EQ(log.find("MMX detected") != std::string::npos, mmx);
        EXPECT_EQ(log.find("pII_mmx") != std::string::npos, mmx);
        EXPECT_EQ(log.find("p5_mmx") != std::string::npos, mmx);
        EXPECT_NE(log.find("   8regs     : "), std::string::npos) << log;
        EXPECT_NE(log.find("   32regs    : "), std::string::npos) << log;
        int measured = 0;
        for (xor_block_template* f = xor_functions; f; f = f->next) {
            measured++;
            EXPECT_EQ(f->speed % 381, 0);
        }
        EXPECT_EQ(measured, mmx ? 4 : 2);
        xor_block_template* best = xor_fastest(xor_functions);
        EXPECT_EQ(xor_block, best->xor_block);
        EXPECT_NE(log.find(std::string("using fastest function: ") + best->name + " ("),
                  std::string::npos)
            << log;
        EXPECT_EQ(std::string(xor_functions->name), "32regs");  // last measured first
    }
}

TEST_F(Xor, WithoutTheTestAreaThePlainRoutineStays)
{
    no_memory = true;
    xor_functions = nullptr;
    void (*before)(unsigned, buffer_head**) = xor_block;
    calibrate_xor_block();
    no_memory = false;
    EXPECT_EQ(xor_functions, nullptr);
    EXPECT_EQ(xor_block, before);
    Buffers b(2, 4096, 3);
    std::vector<u32> expect = b.data[0];
    for (size_t w = 0; w < expect.size(); w++)
        expect[w] ^= b.data[1][w];
    xor_block(2, b.ptrs.data());
    EXPECT_EQ(b.data[0], expect);
}

}  // namespace
