// Parity: XOR of buffers into the first one. Four routines are built in;
// each is measured once at start-up on the running processor and the fastest
// becomes xor_block, so that parity costs personalities one indirect call.
#include <asm/processor.h>
#include <asm/system.h>
#include <vemox/kernel.h>
#include <vemox/md.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/timer.h>
#include "xor.h"

namespace {

constexpr u32 X86_FEATURE_MMX = 1u << 23;

inline void memory_barrier() { asm volatile("" : : : "memory"); }

// --- The MMX routines ------------------------------------------------------
// MMX registers are the floating-point registers: the task's state is saved
// around the work, and the coprocessor is made usable first when the task
// does not own it.

struct fpu_guard {
    alignas(4) char state[108];
    bool owned;

    fpu_guard() : owned(current->flags & PF_USEDFPU)
    {
        if (!owned)
            asm volatile("clts");
        asm volatile("fsave %0" : "=m"(state));
    }
    ~fpu_guard()
    {
        asm volatile("frstor %0" : : "m"(state));
        if (!owned)
            asm volatile("movl %%cr0,%%eax; orl $8,%%eax; movl %%eax,%%cr0" : : : "eax");
    }
};

#define LD(x, y) "movq 8*(" #x ")(%[p0]), %%mm" #y "\n\t"
#define ST(x, y) "movq %%mm" #y ", 8*(" #x ")(%[p0])\n\t"
#define XO(s, x, y) "pxor 8*(" #x ")(%[p" #s "]), %%mm" #y "\n\t"

// pII: four destination words in four registers, XOR-ed with every source,
// four times per 128-byte line.
#define PII_X(s, i) XO(s, i, 0) XO(s, i + 1, 1) XO(s, i + 2, 2) XO(s, i + 3, 3)
#define PII_1(i) PII_X(1, i)
#define PII_2(i) PII_1(i) PII_X(2, i)
#define PII_3(i) PII_2(i) PII_X(3, i)
#define PII_4(i) PII_3(i) PII_X(4, i)
#define PII_BLOCK(XS, i) LD(i, 0) LD(i + 1, 1) LD(i + 2, 2) LD(i + 3, 3) XS(i) \
    ST(i, 0) ST(i + 1, 1) ST(i + 2, 2) ST(i + 3, 3)
#define PII_LINE(XS) PII_BLOCK(XS, 0) PII_BLOCK(XS, 4) PII_BLOCK(XS, 8) PII_BLOCK(XS, 12)

// p5: the whole 64-byte line in eight registers, loads and XORs paired so
// that two can issue together.
#define P5_X(s) XO(s, 0, 0) XO(s, 1, 1) XO(s, 2, 2) XO(s, 3, 3) XO(s, 4, 4) XO(s, 5, 5) \
    XO(s, 6, 6) XO(s, 7, 7)
#define P5_1 LD(0, 0) LD(1, 1) XO(1, 0, 0) LD(2, 2) XO(1, 1, 1) LD(3, 3) XO(1, 2, 2) LD(4, 4) \
    XO(1, 3, 3) LD(5, 5) XO(1, 4, 4) LD(6, 6) XO(1, 5, 5) LD(7, 7) XO(1, 6, 6) XO(1, 7, 7)
#define P5_2 P5_1 P5_X(2)
#define P5_3 P5_2 P5_X(3)
#define P5_4 P5_3 P5_X(4)
#define P5_LINE(XS) XS ST(0, 0) ST(1, 1) ST(2, 2) ST(3, 3) ST(4, 4) ST(5, 5) ST(6, 6) ST(7, 7)

#define MMX_OPERANDS : : [p0] "r"(p[0]), [p1] "r"(p[1]), [p2] "r"(p[2]), [p3] "r"(p[3]), \
    [p4] "r"(p[4]) : "memory"

template <int line>
inline void advance(char** p, int n)
{
    for (int i = 0; i < n; i++)
        p[i] += line;
}

// The line loop shared by both: line_fn XORs one line of the sources into
// the destination.
template <int line, void (*line_fn)(unsigned count, char* const* p)>
void xor_mmx(unsigned int count, buffer_head** bh)
{
    if (count < 2 || count > 5)
        return;
    char* p[5] = {};
    for (unsigned i = 0; i < count; i++)
        p[i] = bh[i]->b_data;
    unsigned long lines = bh[0]->b_size / line;
    fpu_guard guard;
    for (; lines; lines--, advance<line>(p, count))
        line_fn(count, p);
}

inline void pII_line(unsigned count, char* const* p)
{
    switch (count) {
    case 2: asm volatile(PII_LINE(PII_1) MMX_OPERANDS); break;
    case 3: asm volatile(PII_LINE(PII_2) MMX_OPERANDS); break;
    case 4: asm volatile(PII_LINE(PII_3) MMX_OPERANDS); break;
    case 5: asm volatile(PII_LINE(PII_4) MMX_OPERANDS); break;
    }
}

inline void p5_line(unsigned count, char* const* p)
{
    switch (count) {
    case 2: asm volatile(P5_LINE(P5_1) MMX_OPERANDS); break;
    case 3: asm volatile(P5_LINE(P5_2) MMX_OPERANDS); break;
    case 4: asm volatile(P5_LINE(P5_3) MMX_OPERANDS); break;
    case 5: asm volatile(P5_LINE(P5_4) MMX_OPERANDS); break;
    }
}

constexpr auto xor_pII_mmx = xor_mmx<128, pII_line>;
constexpr auto xor_p5_mmx = xor_mmx<64, p5_line>;

// --- The integer routines --------------------------------------------------
// 32-byte lines of eight words. "8regs" XORs each destination word with the
// sources in turn; "32regs" first loads the whole line of the destination
// and of each source into registers.

// The line loop shared by both: line_fn XORs the n source lines into the
// destination line.
template <void (*line_fn)(u32* d, const u32* const* s, unsigned n)>
void xor_regs(unsigned int count, buffer_head** bh)
{
    if (count < 2 || count > 5)
        return;
    long lines = bh[0]->b_size / 32;
    u32* d = reinterpret_cast<u32*>(bh[0]->b_data);
    const u32* s[4] = {};
    for (unsigned i = 1; i < count; i++)
        s[i - 1] = reinterpret_cast<const u32*>(bh[i]->b_data);
    const unsigned n = count - 1;
    for (; lines > 0; lines--) {
        line_fn(d, s, n);
        d += 8;
        for (unsigned i = 0; i < n; i++)
            s[i] += 8;
    }
}

inline void line_8regs(u32* d, const u32* const* s, unsigned n)
{
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
        u32 v = d[j] ^ s[0][j];
        for (unsigned i = 1; i < n; i++)
            v ^= s[i][j];
        d[j] = v;
    }
}

inline void line_32regs(u32* d, const u32* const* s, unsigned n)
{
    u32 v[8] = {d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
    for (unsigned i = 0; i < n; i++) {
        const u32* w = s[i];
        u32 t0 = w[0], t1 = w[1], t2 = w[2], t3 = w[3], t4 = w[4], t5 = w[5], t6 = w[6], t7 = w[7];
        v[0] ^= t0; v[1] ^= t1; v[2] ^= t2; v[3] ^= t3;
        v[4] ^= t4; v[5] ^= t5; v[6] ^= t6; v[7] ^= t7;
    }
    for (int j = 0; j < 8; j++)
        d[j] = v[j];
}

constexpr auto xor_8regs = xor_regs<line_8regs>;
constexpr auto xor_32regs = xor_regs<line_32regs>;

xor_block_template xor_block_pII_mmx = {"pII_mmx", xor_pII_mmx, 0, nullptr};
xor_block_template xor_block_p5_mmx = {"p5_mmx", xor_p5_mmx, 0, nullptr};
xor_block_template xor_block_8regs = {"8regs", xor_8regs, 0, nullptr};
xor_block_template xor_block_32regs = {"32regs", xor_32regs, 0, nullptr};

// The measurement buffers: 3904 bytes each, the second 12096 bytes into a
// 16 KB area so that the two do not alias in the cache.
constexpr int BENCH_SIZE = 3904;
constexpr int BENCH_SECOND = 12096;
// KB/s per call counted in one tick: 100 ticks a second of 3904 bytes.
constexpr int KB_PER_CALL_TICK = 100 * BENCH_SIZE / 1024;

void xor_speed(xor_block_template* tmpl, buffer_head** bh)
{
    tmpl->next = xor_functions;
    xor_functions = tmpl;
    unsigned long best = 0;
    for (int round = 0; round < 5; round++) {
        unsigned long count = 0;
        unsigned long now = jiffies;
        while (jiffies == now) {
            memory_barrier();
            tmpl->xor_block(2, bh);
            memory_barrier();
            count++;
            memory_barrier();
        }
        if (count > best)
            best = count;
    }
    int speed = int(best * KB_PER_CALL_TICK);
    tmpl->speed = speed;
    printk("   %-10s: %5d.%03d MB/sec\n", tmpl->name, speed / 1000, speed % 1000);
}

}  // namespace

xor_block_template* xor_functions;

xor_block_template* xor_fastest(xor_block_template* list)
{
    xor_block_template* best = list;
    for (xor_block_template* f = list; f; f = f->next)
        if (f->speed > best->speed)
            best = f;
    return best;
}

xor_block_template* const xor_routines[4] = {&xor_block_pII_mmx, &xor_block_p5_mmx,
                                             &xor_block_8regs, &xor_block_32regs};

extern "C" {

// Usable before the measurement and when it cannot run: the plain routine
// works on every processor.
void (*xor_block)(unsigned int count, buffer_head** bh_ptr) = xor_8regs;

void calibrate_xor_block()
{
    unsigned long area = __get_free_pages(GFP_KERNEL, 2);
    if (!area) {
        printk(KERN_WARNING "raid5: out of memory for the checksumming speed test\n");
        return;
    }
    buffer_head b1 = {}, b2 = {};
    b1.b_data = reinterpret_cast<char*>(area);
    b1.b_size = BENCH_SIZE;
    b2.b_data = reinterpret_cast<char*>(area) + BENCH_SECOND;
    b2.b_size = BENCH_SIZE;
    buffer_head* bh[2] = {&b1, &b2};

    printk(KERN_INFO "raid5: measuring checksumming speed\n");
    __sti();  // the tick counter must advance
    // The MMX registers are the coprocessor's: booted with "no387" every
    // MMX instruction would trap to the emulator, which has none.
    if ((boot_cpu_data.x86_capability & X86_FEATURE_MMX) && boot_cpu_data.hard_math) {
        printk(KERN_INFO "raid5: MMX detected, trying high-speed MMX checksum routines\n");
        xor_speed(&xor_block_pII_mmx, bh);
        xor_speed(&xor_block_p5_mmx, bh);
    }
    xor_speed(&xor_block_8regs, bh);
    xor_speed(&xor_block_32regs, bh);
    free_pages(area, 2);

    xor_block_template* f = xor_fastest(xor_functions);
    xor_block = f->xor_block;
    printk("using fastest function: %s (%d.%03d MB/sec)\n", f->name, f->speed / 1000,
           f->speed % 1000);
}

}  // extern "C"
