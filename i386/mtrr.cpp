// Memory type range registers: memory types for physical ranges through the
// processor's range registers, a use count per register, the same registers
// on every processor, and the control file /proc/mtrr (text view, one-line
// commands, ioctls).
//
// Locking: main_lock (one bit; takers call the scheduler while it is held)
// serialises every change and every rebuild of the text, so mtrr_add and
// mtrr_del may sleep. Registers are programmed with interrupts off and
// caches disabled on every processor at once.
#include "mtrr.h"
#include <vemox/capability.h>
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/cpu_ops.h>
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/system.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/mode.h>
#include <vemox/export.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace mtrr;

namespace {

constexpr u8 VENDOR_INTEL = 0, VENDOR_CYRIX = 1, VENDOR_AMD = 2, VENDOR_CENTAUR = 5;
constexpr u32 X86_FEATURE_PGE = 1u << 13;
constexpr u32 MTRRcap_MSR = 0xfe;
constexpr u32 MTRRdefType_MSR = 0x2ff;
constexpr u32 AMD_K6_MSR = 0xc0000085;
constexpr u32 CENTAUR_MCR_BASE = 0x110;
constexpr u32 CENTAUR_MCR_CTRL = 0x120;
constexpr u32 MTRRphysBase(unsigned r) { return 0x200 + 2 * r; }
constexpr u32 MTRRphysMask(unsigned r) { return 0x201 + 2 * r; }
constexpr u8 CX86_CCR0 = 0xc0, CX86_CCR3 = 0xc3, CX86_CCR4 = 0xe8;
constexpr u8 CX86_ARR_BASE = 0xc4, CX86_RCR_BASE = 0xdc;

const char MTRR_VERSION[] = "1.35a (19990819)";

// ioctl records.
struct mtrr_sentry {
    u32 base;
    u32 size;
    u32 type;
};
static_assert(sizeof(mtrr_sentry) == 12);
struct mtrr_gentry {
    u32 regnum;
    u32 base;
    u32 size;
    u32 type;
};
static_assert(sizeof(mtrr_gentry) == 16);

constexpr unsigned MTRRIOC_ADD_ENTRY = 0x400c4d00;
constexpr unsigned MTRRIOC_SET_ENTRY = 0x400c4d01;
constexpr unsigned MTRRIOC_DEL_ENTRY = 0x400c4d02;
constexpr unsigned MTRRIOC_GET_ENTRY = 0xc0104d03;
constexpr unsigned MTRRIOC_KILL_ENTRY = 0x400c4d04;

constexpr int LINE_SIZE = 80;

bool intel_family()
{
    return boot_cpu_data.x86_vendor == VENDOR_INTEL ||
           (boot_cpu_data.x86_vendor == VENDOR_AMD && boot_cpu_data.x86 >= 6);
}
bool amd_k6() { return boot_cpu_data.x86_vendor == VENDOR_AMD && boot_cpu_data.x86 < 6; }
bool have_mtrr() { return boot_cpu_data.x86_capability & X86_FEATURE_MTRR; }

// ---------------------------------------------------------------------------
// The cache-safe sequence.

struct set_mtrr_context {
    unsigned long flags;
    u32 deftype_lo, deftype_hi;
    unsigned long cr4val;
    u8 ccr3;
};

#ifdef VEMOX_HOST_TEST
void wbinvd() {}
unsigned long read_cr0() { return 0; }
void write_cr0(unsigned long) {}
unsigned long read_cr4() { return 0; }
void write_cr4(unsigned long) {}
#else
void wbinvd() { asm volatile("wbinvd" : : : "memory"); }
unsigned long read_cr0()
{
    unsigned long v;
    asm volatile("movl %%cr0,%0" : "=r"(v));
    return v;
}
void write_cr0(unsigned long v) { asm volatile("movl %0,%%cr0" : : "r"(v) : "memory"); }
unsigned long read_cr4()
{
    unsigned long v;
    asm volatile("movl %%cr4,%0" : "=r"(v));
    return v;
}
void write_cr4(unsigned long v) { asm volatile("movl %0,%%cr4" : : "r"(v) : "memory"); }
#endif

bool plain_programming() { return amd_k6() || boot_cpu_data.x86_vendor == VENDOR_CENTAUR; }

void set_mtrr_prepare(set_mtrr_context* ctxt)
{
    __save_flags(ctxt->flags);
    __cli();
    if (plain_programming())
        return;
    if (boot_cpu_data.x86_capability & X86_FEATURE_PGE) {
        ctxt->cr4val = read_cr4();
        write_cr4(ctxt->cr4val & ~(1ul << 7));
    }
    wbinvd();
    write_cr0(read_cr0() | 0x40000000);
    wbinvd();
    if (intel_family()) {
        rdmsr(MTRRdefType_MSR, &ctxt->deftype_lo, &ctxt->deftype_hi);
        wrmsr(MTRRdefType_MSR, ctxt->deftype_lo & 0xf300, ctxt->deftype_hi);
    } else if (boot_cpu_data.x86_vendor == VENDOR_CYRIX) {
        ctxt->ccr3 = getCx86(CX86_CCR3);
        setCx86(CX86_CCR3, u8((ctxt->ccr3 & 0x0f) | 0x10));
    }
}

void set_mtrr_done(set_mtrr_context* ctxt)
{
    if (plain_programming()) {
        __restore_flags(ctxt->flags);
        return;
    }
    wbinvd();
    if (intel_family())
        wrmsr(MTRRdefType_MSR, ctxt->deftype_lo, ctxt->deftype_hi);
    else if (boot_cpu_data.x86_vendor == VENDOR_CYRIX)
        setCx86(CX86_CCR3, ctxt->ccr3);
    write_cr0(read_cr0() & ~0x40000000ul);
    if (boot_cpu_data.x86_capability & X86_FEATURE_PGE)
        write_cr4(ctxt->cr4val);
    __restore_flags(ctxt->flags);
}

// ---------------------------------------------------------------------------
// Back ends.

unsigned int get_num_var_ranges()
{
    if (intel_family()) {
        u32 lo, hi;
        rdmsr(MTRRcap_MSR, &lo, &hi);
        return lo & 0xff;
    }
    switch (boot_cpu_data.x86_vendor) {
    case VENDOR_CYRIX: return 8;
    case VENDOR_AMD: return 2;
    case VENDOR_CENTAUR: return 8;
    }
    return 0;
}

bool have_wrcomb()
{
    if (intel_family()) {
        u32 lo, hi;
        rdmsr(MTRRcap_MSR, &lo, &hi);
        return lo & (1u << 10);
    }
    switch (boot_cpu_data.x86_vendor) {
    case VENDOR_CYRIX:
    case VENDOR_AMD:
    case VENDOR_CENTAUR: return true;
    }
    return false;
}

void intel_get_mtrr(unsigned reg, unsigned long* base, unsigned long* size, unsigned* type)
{
    u32 mask_lo, mask_hi, base_lo = 0, base_hi;
    rdmsr(MTRRphysMask(reg), &mask_lo, &mask_hi);
    if (mask_lo & 0x800)
        rdmsr(MTRRphysBase(reg), &base_lo, &base_hi);
    range r = intel_decode(base_lo, mask_lo);
    *base = r.base, *size = r.size, *type = r.type;
}

void intel_set_mtrr_up(unsigned reg, unsigned long base, unsigned long size, unsigned type, bool do_safe)
{
    set_mtrr_context ctxt;
    if (do_safe)
        set_mtrr_prepare(&ctxt);
    if (size == 0) {
        wrmsr(MTRRphysMask(reg), 0, 0);
    } else {
        wrmsr(MTRRphysBase(reg), u32(base | type), 0);
        wrmsr(MTRRphysMask(reg), intel_mask(size), 0);
    }
    if (do_safe)
        set_mtrr_done(&ctxt);
}

void amd_get_mtrr(unsigned reg, unsigned long* base, unsigned long* size, unsigned* type)
{
    u32 lo, hi;
    rdmsr(AMD_K6_MSR, &lo, &hi);
    range r = amd_decode(reg == 1 ? hi : lo);
    *base = r.base, *size = r.size, *type = r.type;
}

void amd_set_mtrr_up(unsigned reg, unsigned long base, unsigned long size, unsigned type, bool do_safe)
{
    set_mtrr_context ctxt;
    if (do_safe)
        set_mtrr_prepare(&ctxt);
    u32 regs[2];
    rdmsr(AMD_K6_MSR, &regs[0], &regs[1]);
    regs[reg] = amd_encode(base, size, type);
    wbinvd();
    wrmsr(AMD_K6_MSR, regs[0], regs[1]);
    if (do_safe)
        set_mtrr_done(&ctxt);
}

void cyrix_get_arr(unsigned reg, unsigned long* base, unsigned long* size, unsigned* type)
{
    unsigned long flags;
    __save_flags(flags);
    __cli();
    u8 ccr3 = getCx86(CX86_CCR3);
    setCx86(CX86_CCR3, u8((ccr3 & 0x0f) | 0x10));
    u8 arr = u8(CX86_ARR_BASE + 3 * reg);
    u8 b0 = getCx86(arr), b1 = getCx86(u8(arr + 1)), b2 = getCx86(u8(arr + 2));
    u8 rcr = getCx86(u8(CX86_RCR_BASE + reg));
    setCx86(CX86_CCR3, ccr3);
    __restore_flags(flags);
    range r = cyrix_decode(reg, b0, b1, b2, rcr);
    *base = r.base, *size = r.size, *type = r.type;
}

void cyrix_set_arr_up(unsigned reg, unsigned long base, unsigned long size, unsigned type, bool do_safe)
{
    set_mtrr_context ctxt;
    if (do_safe)
        set_mtrr_prepare(&ctxt);
    cyrix_arr a = cyrix_encode(reg, base, size, type);
    u8 arr = u8(CX86_ARR_BASE + 3 * reg);
    setCx86(arr, a.b0);
    setCx86(u8(arr + 1), a.b1);
    setCx86(u8(arr + 2), a.b2);
    setCx86(u8(CX86_RCR_BASE + reg), a.rcr);
    if (do_safe)
        set_mtrr_done(&ctxt);
}

// The Centaur record: seven attribute codes, then a shadow pair per MCR.
struct centaur_record {
    u32 attrs[MTRR_NUM_TYPES];
    u32 mcr[8][2];
};
static_assert(sizeof(centaur_record) == 92);
centaur_record* centaur_ctx;

void centaur_get_mcr(unsigned reg, unsigned long* base, unsigned long* size, unsigned* type)
{
    range r = centaur_decode(centaur_ctx->mcr[reg][0], centaur_ctx->mcr[reg][1], centaur_ctx->attrs);
    *base = r.base, *size = r.size, *type = r.type;
}

void centaur_set_mcr_up(unsigned reg, unsigned long base, unsigned long size, unsigned type, bool do_safe)
{
    set_mtrr_context ctxt;
    if (do_safe)
        set_mtrr_prepare(&ctxt);
    u32 low = 0, high = 0;
    if (size) {
        high = u32(base & 0xfffff000);
        low = u32((-size) & 0xfffff000) | centaur_ctx->attrs[type];
    }
    centaur_ctx->mcr[reg][0] = low;
    centaur_ctx->mcr[reg][1] = high;
    wrmsr(CENTAUR_MCR_BASE + reg, low, high);
    if (do_safe)
        set_mtrr_done(&ctxt);
}

void (*get_mtrr)(unsigned, unsigned long*, unsigned long*, unsigned*);
void (*set_mtrr_up)(unsigned, unsigned long, unsigned long, unsigned, bool);

int generic_get_free_region(unsigned long, unsigned long)
{
    unsigned max = get_num_var_ranges();
    for (unsigned i = 0; i < max; i++) {
        unsigned long lbase, lsize;
        unsigned ltype;
        get_mtrr(i, &lbase, &lsize, &ltype);
        if (lsize == 0)
            return int(i);
    }
    return -ENOSPC;
}

int cyrix_get_free_region(unsigned long, unsigned long size)
{
    unsigned long lbase, lsize;
    unsigned ltype;
    if (size > 0x2000000) {
        cyrix_get_arr(7, &lbase, &lsize, &ltype);
        return lsize == 0 ? 7 : -ENOSPC;
    }
    for (unsigned i = 0; i < 7; i++) {
        cyrix_get_arr(i, &lbase, &lsize, &ltype);
        if (lsize == 0)
            return int(i);
    }
    cyrix_get_arr(7, &lbase, &lsize, &ltype);
    if (lsize == 0 && size > 0x3ffff)
        return 7;
    return -ENOSPC;
}

int (*get_free_region)(unsigned long, unsigned long) = generic_get_free_region;

// ---------------------------------------------------------------------------
// Every processor at once.

struct set_mtrr_data {
    unsigned long smp_base;
    unsigned long smp_size;
    unsigned smp_reg;
    unsigned smp_type;
};

atomic_t undone_count;
volatile int wait_barrier_execute;
volatile int wait_barrier_cache_enable;

void ipi_handler(void* info)
{
    set_mtrr_data* data = static_cast<set_mtrr_data*>(info);
    set_mtrr_context ctxt;
    set_mtrr_prepare(&ctxt);
    atomic_dec(&undone_count);
    while (wait_barrier_execute)
        asm volatile("" : : : "memory");
    set_mtrr_up(data->smp_reg, data->smp_base, data->smp_size, data->smp_type, false);
    atomic_dec(&undone_count);
    while (wait_barrier_cache_enable)
        asm volatile("" : : : "memory");
    set_mtrr_done(&ctxt);
    // Gone from the barriers: the next request may raise them again.
    atomic_dec(&undone_count);
}

void set_mtrr_smp(unsigned reg, unsigned long base, unsigned long size, unsigned type)
{
    if constexpr (!config::smp) {
        set_mtrr_up(reg, base, size, type, true);
        return;
    }
    set_mtrr_data data = {base, size, reg, type};
    wait_barrier_execute = 1;
    wait_barrier_cache_enable = 1;
    atomic_set(&undone_count, smp_num_cpus - 1);
    set_mtrr_context ctxt;
    set_mtrr_prepare(&ctxt);
    if (smp_call_function(ipi_handler, &data, 1, 0) != 0)
        panic("mtrr: timed out waiting for other CPUs\n");
    while (atomic_read(&undone_count) > 0)
        asm volatile("" : : : "memory");
    atomic_set(&undone_count, smp_num_cpus - 1);
    wait_barrier_execute = 0;
    set_mtrr_up(reg, base, size, type, false);
    while (atomic_read(&undone_count) > 0)
        asm volatile("" : : : "memory");
    atomic_set(&undone_count, smp_num_cpus - 1);
    wait_barrier_cache_enable = 0;
    set_mtrr_done(&ctxt);
    // A processor still spinning on the last barrier would miss its
    // lowering once the next request raises it again, and wait there with
    // interrupts off for ever: every one must have left first.
    while (atomic_read(&undone_count) > 0)
        asm volatile("" : : : "memory");
}

// ---------------------------------------------------------------------------
// Use counts and the text.

int* usage_table;
char* ascii_buffer;
unsigned int ascii_buf_bytes;
unsigned long main_lock;
proc_entry* proc_root_mtrr;

void lock_main()
{
    while (test_and_set_bit(0, &main_lock))
        schedule();
}
void unlock_main() { clear_bit(0, &main_lock); }

struct main_guard {
    main_guard() { lock_main(); }
    ~main_guard() { unlock_main(); }
    main_guard(const main_guard&) = delete;
    main_guard& operator=(const main_guard&) = delete;
};

void compute_ascii()
{
    ascii_buf_bytes = 0;
    unsigned max = get_num_var_ranges();
    for (unsigned i = 0; i < max; i++) {
        unsigned long base, size;
        unsigned type;
        get_mtrr(i, &base, &size, &type);
        if (size == 0) {
            usage_table[i] = 0;
            continue;
        }
        ascii_buf_bytes += unsigned(format_line(ascii_buffer + ascii_buf_bytes, i, base, size, type, usage_table[i]));
    }
    if (proc_root_mtrr)
        proc_root_mtrr->size = ascii_buf_bytes;
}

// ---------------------------------------------------------------------------
// Boot snapshot and secondary processors (Intel family).

struct mtrr_var_range {
    u32 base_lo, base_hi, mask_lo, mask_hi;
};

struct mtrr_state {
    unsigned num_var_ranges;
    mtrr_var_range* var_ranges;
    u32 fixed_ranges[22];
    u8 enabled;
    u8 def_type;
};
mtrr_state smp_mtrr_state;
unsigned long smp_changes_mask;

constexpr u32 fixed_msrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26a, 0x26b, 0x26c, 0x26d, 0x26e, 0x26f};

void get_mtrr_state(mtrr_state* state)
{
    unsigned nvrs = get_num_var_ranges();
    state->var_ranges = static_cast<mtrr_var_range*>(kmalloc(nvrs * sizeof(mtrr_var_range), GFP_KERNEL));
    state->num_var_ranges = state->var_ranges ? nvrs : 0;
    for (unsigned i = 0; i < state->num_var_ranges; i++) {
        mtrr_var_range* v = &state->var_ranges[i];
        rdmsr(MTRRphysBase(i), &v->base_lo, &v->base_hi);
        rdmsr(MTRRphysMask(i), &v->mask_lo, &v->mask_hi);
    }
    for (unsigned i = 0; i < 11; i++)
        rdmsr(fixed_msrs[i], &state->fixed_ranges[2 * i], &state->fixed_ranges[2 * i + 1]);
    u32 lo, hi;
    rdmsr(MTRRdefType_MSR, &lo, &hi);
    state->def_type = u8(lo & 0xff);
    state->enabled = u8((lo & 0xc00) >> 10);
}

unsigned long set_mtrr_state(mtrr_state* state, set_mtrr_context* ctxt)
{
    unsigned long change_mask = 0;
    for (unsigned i = 0; i < state->num_var_ranges; i++) {
        const mtrr_var_range* v = &state->var_ranges[i];
        u32 lo, hi;
        rdmsr(MTRRphysBase(i), &lo, &hi);
        if ((v->base_lo & 0xfffff0ff) != (lo & 0xfffff0ff) || (v->base_hi & 0xf) != (hi & 0xf)) {
            wrmsr(MTRRphysBase(i), v->base_lo, v->base_hi);
            change_mask |= 2;
        }
        rdmsr(MTRRphysMask(i), &lo, &hi);
        if ((v->mask_lo & 0xfffff800) != (lo & 0xfffff800) || (v->mask_hi & 0xf) != (hi & 0xf)) {
            wrmsr(MTRRphysMask(i), v->mask_lo, v->mask_hi);
            change_mask |= 2;
        }
    }
    for (unsigned i = 0; i < 11; i++) {
        u32 lo, hi;
        rdmsr(fixed_msrs[i], &lo, &hi);
        if (lo != state->fixed_ranges[2 * i] || hi != state->fixed_ranges[2 * i + 1]) {
            wrmsr(fixed_msrs[i], state->fixed_ranges[2 * i], state->fixed_ranges[2 * i + 1]);
            change_mask |= 1;
        }
    }
    if ((ctxt->deftype_lo & 0xff) != state->def_type || ((ctxt->deftype_lo & 0xc00) >> 10) != state->enabled) {
        ctxt->deftype_lo = (ctxt->deftype_lo & ~0xcffu) | state->def_type | u32(state->enabled) << 10;
        change_mask |= 4;
    }
    return change_mask;
}

void mtrr_state_warn(unsigned long mask)
{
    if (!mask)
        return;
    if (mask & 1)
        printk("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
    if (mask & 2)
        printk("mtrr: your CPUs had inconsistent variable MTRR settings\n");
    if (mask & 4)
        printk("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
    printk("mtrr: probably your BIOS does not setup all CPUs\n");
}

// Cyrix snapshot.
u8 ccr_state[7];
struct arr_state_t {
    unsigned long base, size;
    unsigned type;
} arr_state[8];

void cyrix_arr_init()
{
    set_mtrr_context ctxt;
    bool ccrc[3] = {};
    set_mtrr_prepare(&ctxt);
    u8 ccr[7];
    for (int i = 0; i < 3; i++)
        ccr[i] = getCx86(u8(CX86_CCR0 + i));
    ccr[3] = ctxt.ccr3;
    for (int i = 0; i < 3; i++)
        ccr[4 + i] = getCx86(u8(CX86_CCR4 + i));
    if (ccr[3] & 1) {
        ccrc[2] = true;
    } else if (ccr[6] & 2) {
        ccr[6] &= u8(~2);
        setCx86(CX86_CCR4 + 2, ccr[6]);
        ccrc[1] = true;
    }
    if (!(ccr[5] & 0x20)) {
        ccr[5] |= 0x20;
        setCx86(CX86_CCR4 + 1, ccr[5]);
        ccrc[0] = true;
    }
    memcpy(ccr_state, ccr, sizeof(ccr_state));
    for (unsigned i = 0; i < 8; i++) {
        // The configuration registers are open already: read them directly.
        u8 arr = u8(CX86_ARR_BASE + 3 * i);
        range r = cyrix_decode(i, getCx86(arr), getCx86(u8(arr + 1)), getCx86(u8(arr + 2)),
                               getCx86(u8(CX86_RCR_BASE + i)));
        arr_state[i] = {r.base, r.size, r.type};
    }
    set_mtrr_done(&ctxt);
    if (ccrc[0])
        printk("mtrr: ARR usage was not enabled, enabled manually\n");
    if (ccrc[2])
        printk("mtrr: ARR3 cannot be changed\n");
    if (ccrc[1])
        printk("mtrr: ARR3 was write protected, unprotected\n");
}

void cyrix_arr_init_secondary()
{
    set_mtrr_context ctxt;
    set_mtrr_prepare(&ctxt);
    for (int i = 0; i < 4; i++)
        setCx86(u8(CX86_CCR0 + i), ccr_state[i]);
    for (int i = 0; i < 3; i++)
        setCx86(u8(CX86_CCR4 + i), ccr_state[4 + i]);
    for (unsigned i = 0; i < 8; i++)
        cyrix_set_arr_up(i, arr_state[i].base, arr_state[i].size, arr_state[i].type, false);
    set_mtrr_done(&ctxt);
}

void centaur_mcr_init()
{
    u32 version = 0;
    if (!(boot_cpu_data.x86 == 5 && boot_cpu_data.x86_model == 4)) {
        u32 lo, hi;
        rdmsr(CENTAUR_MCR_CTRL, &lo, &hi);
        version = (lo >> 17) & 7;
    }
    centaur_ctx = static_cast<centaur_record*>(kmalloc(sizeof(centaur_record), GFP_KERNEL));
    if (!centaur_ctx) {
        printk("mtrr: Could not allocate memory. Disabling MTRR.\n");
        boot_cpu_data.x86_capability &= ~X86_FEATURE_MTRR;
        return;
    }
    memset(centaur_ctx->attrs, 0, sizeof(centaur_ctx->attrs));
    u32 control;
    switch (version) {
    case 0:
        centaur_ctx->attrs[1] = 0x0f;
        centaur_ctx->attrs[6] = 0x1f;
        control = 0x01f0001f;
        break;
    case 1:
        centaur_ctx->attrs[0] = 2;
        centaur_ctx->attrs[1] = 0x13;
        centaur_ctx->attrs[4] = 0x11;
        centaur_ctx->attrs[6] = 0x19;
        control = 0x01f2005f;
        break;
    default:
        kfree(centaur_ctx);
        centaur_ctx = nullptr;
        printk("mtrr: Centaur MCR traits version %u not supported. Disabling MTRR.\n", version);
        boot_cpu_data.x86_capability &= ~X86_FEATURE_MTRR;
        return;
    }
    set_mtrr_context ctxt;
    set_mtrr_prepare(&ctxt);
    wrmsr(CENTAUR_MCR_CTRL, 0, 0);
    for (unsigned i = 0; i < 8; i++) {
        centaur_ctx->mcr[i][0] = centaur_ctx->mcr[i][1] = 0;
        wrmsr(CENTAUR_MCR_BASE + i, 0, 0);
    }
    wrmsr(CENTAUR_MCR_CTRL, control, 0);
    set_mtrr_done(&ctxt);
}

void mtrr_setup()
{
    printk("mtrr: v%s\n", MTRR_VERSION);
    if (intel_family()) {
        get_mtrr = intel_get_mtrr;
        set_mtrr_up = intel_set_mtrr_up;
        return;
    }
    switch (boot_cpu_data.x86_vendor) {
    case VENDOR_CYRIX:
        get_mtrr = cyrix_get_arr;
        set_mtrr_up = cyrix_set_arr_up;
        get_free_region = cyrix_get_free_region;
        break;
    case VENDOR_AMD:
        get_mtrr = amd_get_mtrr;
        set_mtrr_up = amd_set_mtrr_up;
        break;
    case VENDOR_CENTAUR:
        get_mtrr = centaur_get_mcr;
        set_mtrr_up = centaur_set_mcr_up;
        break;
    }
}

// ---------------------------------------------------------------------------
// The /proc file.

// The super-user test of the control file.
int mtrr_suser()
{
    if ((securebits & 1) || current->euid != 0)
        return 0;
    current->flags |= PF_SUPERPRIV;
    return 1;
}

int mtrr_file_add(unsigned long base, unsigned long size, unsigned type, file* f)
{
    unsigned max = get_num_var_ranges();
    unsigned* fcount = static_cast<unsigned*>(f->private_data);
    if (!fcount) {
        fcount = static_cast<unsigned*>(kmalloc(max * sizeof(*fcount), GFP_KERNEL));
        if (!fcount) {
            printk("mtrr: could not allocate\n");
            return -ENOMEM;
        }
        memset(fcount, 0, max * sizeof(*fcount));
        f->private_data = fcount;
    }
    int reg = mtrr_add(base, size, type, 1);
    if (reg >= 0)
        fcount[reg]++;
    return reg;
}

int mtrr_file_del(unsigned long base, unsigned long size, file* f)
{
    unsigned* fcount = static_cast<unsigned*>(f->private_data);
    int reg = mtrr_del(-1, base, size);
    if (reg < 0 || !fcount)
        return reg;
    if (fcount[reg] < 1)
        return -EINVAL;
    fcount[reg]--;
    return reg;
}

ssize_t mtrr_read(file* f, char* buf, size_t len, s64* ppos)
{
    if (*ppos >= ascii_buf_bytes)
        return 0;
    if (*ppos + len > ascii_buf_bytes)
        len = size_t(ascii_buf_bytes - *ppos);
    if (copy_to_user(buf, ascii_buffer + *ppos, len))
        return -EFAULT;
    *ppos += len;
    (void)f;
    return ssize_t(len);
}

ssize_t mtrr_write(file* f, const char* buf, size_t len, s64* ppos)
{
    if (!mtrr_suser())
        return -EPERM;
    if (ppos != &f->f_pos)
        return -ESPIPE;
    // The last byte written is never read: the line ends there. An empty
    // write therefore has nothing to copy.
    if (len == 0)
        return -EFAULT;
    char line[LINE_SIZE];
    memset(line, 0, LINE_SIZE);
    if (len > LINE_SIZE)
        len = LINE_SIZE;
    if (copy_from_user(line, buf, len - 1))
        return -EFAULT;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[n - 1] = 0;
    if (!strncmp(line, "disable=", 8)) {
        int reg = int(simple_strtoul(line + 8, nullptr, 0));
        int err = mtrr_del(reg, 0, 0);
        return err < 0 ? err : ssize_t(len);
    }
    range r;
    char msg[128];
    int err = parse_command(line, &r, msg);
    if (err) {
        printk("%s", msg);
        return err;
    }
    err = mtrr_add(r.base, r.size, r.type, 1);
    return err < 0 ? err : ssize_t(len);
}

int mtrr_ioctl(inode*, file* f, unsigned int cmd, unsigned long arg)
{
    void* user = reinterpret_cast<void*>(arg);
    if (cmd == MTRRIOC_GET_ENTRY) {
        mtrr_gentry g;
        if (copy_from_user(&g, user, sizeof(g)))
            return -EFAULT;
        if (g.regnum >= get_num_var_ranges())
            return -EINVAL;
        unsigned long base, size;
        unsigned type;
        get_mtrr(g.regnum, &base, &size, &type);
        g.base = u32(base), g.size = u32(size), g.type = type;
        return copy_to_user(user, &g, sizeof(g)) ? -EFAULT : 0;
    }
    if (cmd != MTRRIOC_ADD_ENTRY && cmd != MTRRIOC_SET_ENTRY && cmd != MTRRIOC_DEL_ENTRY &&
        cmd != MTRRIOC_KILL_ENTRY)
        return -ENOIOCTLCMD;
    if (!mtrr_suser())
        return -EPERM;
    mtrr_sentry s;
    if (copy_from_user(&s, user, sizeof(s)))
        return -EFAULT;
    int err;
    switch (cmd) {
    case MTRRIOC_ADD_ENTRY: err = mtrr_file_add(s.base, s.size, s.type, f); break;
    case MTRRIOC_SET_ENTRY: err = mtrr_add(s.base, s.size, s.type, 0); break;
    case MTRRIOC_DEL_ENTRY: err = mtrr_file_del(s.base, s.size, f); break;
    default: err = mtrr_del(-1, s.base, s.size); break;
    }
    return err < 0 ? err : 0;
}

int mtrr_open(inode*, file*) { return 0; }

int mtrr_close(inode*, file* f)
{
    unsigned* fcount = static_cast<unsigned*>(f->private_data);
    if (!fcount)
        return 0;
    unsigned max = get_num_var_ranges();
    for (unsigned i = 0; i < max; i++) {
        while (fcount[i] > 0) {
            if (mtrr_del(int(i), 0, 0) < 0)
                printk("mtrr: reg %d not used\n", i);
            fcount[i]--;
        }
    }
    kfree(fcount);
    f->private_data = nullptr;
    return 0;
}

file_operations mtrr_fops = {
    nullptr, mtrr_read, mtrr_write, nullptr, nullptr, mtrr_ioctl, nullptr, mtrr_open, nullptr, mtrr_close,
};
inode_operations proc_mtrr_inode_operations = {&mtrr_fops};

proc_entry proc_root_mtrr_entry = {PROC_MTRR, 4, "mtrr", S_IFREG | 0644, 1, 0, 0, 0, &proc_mtrr_inode_operations};

// Allocates the use counts (each 1: the firmware's ranges) and the text.
bool init_table()
{
    unsigned max = get_num_var_ranges();
    usage_table = static_cast<int*>(kmalloc(max * sizeof(int), GFP_KERNEL));
    if (!usage_table) {
        printk("mtrr: could not allocate\n");
        return false;
    }
    for (unsigned i = 0; i < max; i++)
        usage_table[i] = 1;
    ascii_buffer = static_cast<char*>(kmalloc(max * LINE_SIZE, GFP_KERNEL));
    if (!ascii_buffer) {
        printk("mtrr: could not allocate\n");
        kfree(usage_table);
        usage_table = nullptr;
        return false;
    }
    ascii_buf_bytes = 0;
    compute_ascii();
    return true;
}

}  // namespace

int mtrr_add(unsigned long base, unsigned long size, unsigned int type, char increment)
{
    if (!have_mtrr() || !usage_table)
        return -ENODEV;
    if (type >= MTRR_NUM_TYPES) {
        printk("mtrr: type: %u illegal\n", type);
        return -EINVAL;
    }
    if (amd_k6()) {
        if (type > 1 || size < 0x20000 || (size & (size - 1)) || (base & (size - 1)))
            return -EINVAL;
    } else {
        if (intel_family()) {
            if (boot_cpu_data.x86_vendor == VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
                boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_mask <= 7 && (base & 0x3fffff)) {
                printk("mtrr: base(0x%lx) is not 4 MiB aligned\n", base);
                return -EINVAL;
            }
            // The variable ranges refuse the two codes without a memory
            // type (a fault on the write): refuse them here.
            if (type == 2 || type == 3) {
                printk("mtrr: type: %u illegal\n", type);
                return -EINVAL;
            }
        } else if (boot_cpu_data.x86_vendor != VENDOR_CYRIX && boot_cpu_data.x86_vendor != VENDOR_CENTAUR) {
            return -EINVAL;
        }
        if ((base & 0xfff) || (size & 0xfff)) {
            printk("mtrr: size and base must be multiples of 4 kiB\n");
            printk("mtrr: size: %lx  base: %lx\n", size, base);
            return -EINVAL;
        }
        if (boot_cpu_data.x86_vendor == VENDOR_CENTAUR) {
            if (centaur_ctx->attrs[type] == 0) {
                printk("mtrr: type not supported\n");
                return -EINVAL;
            }
        } else if (base + size < 0x100000) {
            printk("mtrr: cannot set region below 1 MiB (0x%lx,0x%lx)\n", base, size);
            return -EINVAL;
        }
        if (!aligned_on_size(base, size)) {
            printk("mtrr: base(0x%lx) is not aligned on a size(0x%lx) boundary\n", base, size);
            return -EINVAL;
        }
    }
    if (type == 1 && !have_wrcomb()) {
        printk("mtrr: your processor doesn't support write-combining\n");
        return -ENOSYS;
    }
    main_guard guard;
    unsigned max = get_num_var_ranges();
    for (unsigned i = 0; i < max; i++) {
        unsigned long lbase, lsize;
        unsigned ltype;
        get_mtrr(i, &lbase, &lsize, &ltype);
        if (base >= lbase + lsize)
            continue;
        if (base < lbase && base + size <= lbase)
            continue;
        if (base < lbase || base + size > lbase + lsize) {
            printk("mtrr: 0x%lx,0x%lx overlaps existing 0x%lx,0x%lx\n", base, size, lbase, lsize);
            return -EINVAL;
        }
        if (ltype != type) {
            if (boot_cpu_data.x86_vendor == VENDOR_CENTAUR || type != 0) {
                printk("mtrr: type mismatch for %lx,%lx old: %s new: %s\n", base, size, attrib_to_str(ltype),
                       attrib_to_str(type));
                return -EINVAL;
            }
            continue;
        }
        if (increment)
            usage_table[i]++;
        compute_ascii();
        return int(i);
    }
    int i = get_free_region(base, size);
    if (i < 0) {
        printk("mtrr: no more MTRRs available\n");
        return i;
    }
    set_mtrr_smp(unsigned(i), base, size, type);
    usage_table[i] = 1;
    compute_ascii();
    return i;
}

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
    if (!have_mtrr() || !usage_table)
        return -ENODEV;
    main_guard guard;
    unsigned max = get_num_var_ranges();
    unsigned long lbase, lsize;
    unsigned ltype;
    if (reg < 0) {
        for (unsigned i = 0; i < max; i++) {
            get_mtrr(i, &lbase, &lsize, &ltype);
            if (lbase == base && lsize == size) {
                reg = int(i);
                break;
            }
        }
        if (reg < 0) {
            printk("mtrr: no MTRR for %lx,%lx found\n", base, size);
            return -EINVAL;
        }
    }
    if (unsigned(reg) >= max) {
        printk("mtrr: register: %d too big\n", reg);
        return -EINVAL;
    }
    get_mtrr(unsigned(reg), &lbase, &lsize, &ltype);
    if (lsize < 1) {
        printk("mtrr: MTRR %d not used\n", reg);
        return -EINVAL;
    }
    if (usage_table[reg] < 1) {
        printk("mtrr: reg: %d has count=0\n", reg);
        return -EINVAL;
    }
    if (--usage_table[reg] < 1)
        set_mtrr_smp(unsigned(reg), 0, 0, 0);
    compute_ascii();
    return reg;
}

__init void mtrr_init_boot_cpu()
{
    if (!have_mtrr())
        return;
    mtrr_setup();
    if (intel_family())
        get_mtrr_state(&smp_mtrr_state);
    else if (boot_cpu_data.x86_vendor == VENDOR_CYRIX)
        cyrix_arr_init();
    else if (boot_cpu_data.x86_vendor == VENDOR_CENTAUR)
        centaur_mcr_init();
}

__init void mtrr_init_secondary_cpu()
{
    if (!have_mtrr())
        return;
    if (intel_family()) {
        set_mtrr_context ctxt;
        set_mtrr_prepare(&ctxt);
        unsigned long mask = set_mtrr_state(&smp_mtrr_state, &ctxt);
        set_mtrr_done(&ctxt);
        for (int bit = 0; bit < 3; bit++)
            if (mask & (1ul << bit))
                set_bit(bit, &smp_changes_mask);
    } else if (boot_cpu_data.x86_vendor == VENDOR_CYRIX) {
        cyrix_arr_init_secondary();
    } else if (amd_k6()) {
        // Nothing to copy.
    } else {
        printk("mtrr: SMP support incomplete for this vendor\n");
    }
}

__init void mtrr_init()
{
    if (!have_mtrr())
        return;
    if (!get_mtrr) {
        // The processors' start-up did not run (a single processor).
        mtrr_init_boot_cpu();
        if (!have_mtrr())
            return;
    }
    if (intel_family()) {
        kfree(smp_mtrr_state.var_ranges);
        smp_mtrr_state.var_ranges = nullptr;
        mtrr_state_warn(smp_changes_mask);
    }
    proc_root_mtrr = &proc_root_mtrr_entry;
    proc_register(&proc_root, proc_root_mtrr);
    // Without the tables the interface would count and print through null
    // pointers: the driver stays off instead.
    if (!init_table()) {
        proc_unregister(&proc_root, proc_root_mtrr->low_ino);
        proc_root_mtrr = nullptr;
    }
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(mtrr_add);
EXPORT_SYMBOL(mtrr_del);
}  // namespace
