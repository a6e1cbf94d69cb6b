/*
 * The machine's own limits for tools/bench: a bare program (no kernel under
 * it) that times the cheapest form of each operation the benchmark times
 * in the kernel, on the same emulated machine. Under QEMU's
 * -icount shift=0,sleep=off a time-stamp-counter tick is one guest
 * instruction, so the figures are instruction counts and the same on every
 * run.
 *
 * It prints, on the first serial port, one line a repetition:
 *     T <name> <ticks> <count>
 * (count is operations, or bytes for the copies), then "PROBE done", and
 * ends QEMU through the debug-exit port (status 1; 33 after a fault).
 * tools/bench takes each name's median of ticks/count.
 */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define REPEATS 5

/* probe.S */
extern void run_in_user(void (*body)(void), u32 stack_top);
extern void back_from_user(void), call_entry(void), fault_entry(void),
            switch_entry(void), other_task(void);
extern u32 trap_entries[20];
extern u64 time_calls(u32 n, u32 nr), time_loop(u32 n, u32 nr),
           time_touch(void *base, u32 pages),
           time_copy(void *dst, const void *src, u32 bytes, u32 times, int bytewise);

/* ---- the serial port and the way out ---- */

static inline void outb(u16 port, u8 v) { __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

static void put(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            put("\r");
        while (!(inb(0x3fd) & 0x20))
            ;
        outb(0x3f8, (u8)*s);
    }
}

static void put_number(u64 v)
{
    char text[24];
    int i = sizeof text - 1;
    text[i] = 0;
    do {
        text[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    put(text + i);
}

static void leave(u32 code)
{
    __asm__ volatile("outl %0, %1" : : "a"(code), "Nd"((u16)0xf4));
    for (;;)
        __asm__ volatile("cli; hlt");
}

void trap_seen(u32 vector)
{
    put("PROBE fault: exception ");
    put_number(vector);
    put("\n");
    leave(0x10);
}

/* ---- segments, gates, the task state ---- */

struct task_state {
    u32 link, esp0, ss0, esp1, ss1, esp2, ss2, cr3, eip, eflags;
    u32 eax, ecx, edx, ebx, esp, ebp, esi, edi, es, cs, ss, ds, fs, gs, ldt;
    u16 trap, io_map;
} __attribute__((packed));
_Static_assert(sizeof(struct task_state) == 104, "the processor's task-state layout");

/* Its esp0 is the stack of the next trap from ring 3: the switch moves it. */
struct task_state tss;

static u64 gdt[6], idt[256];
static struct {
    u16 limit;
    u32 base;
} __attribute__((packed)) table_register;

static u8 kernel_stack[8192] __attribute__((aligned(16)));
static u8 user_stack[8192] __attribute__((aligned(16)));

static u64 segment(u32 type, u32 base, u32 limit, u32 granular)
{
    return (limit & 0xffffull) | ((u64)(base & 0xffffff) << 16) | ((u64)type << 40) |
           ((u64)((limit >> 16) & 0xf) << 48) | ((u64)(granular ? 0xc : 0) << 52) |
           ((u64)(base >> 24) << 56);
}

static void gate(int vector, void (*handler)(void), int user)
{
    u32 at = (u32)handler;
    idt[vector] = (at & 0xffff) | (0x08ull << 16) | ((u64)(user ? 0xee : 0x8e) << 40) |
                  ((u64)(at >> 16) << 48);
}

static void set_tables(void)
{
    gdt[1] = segment(0x9a, 0, 0xfffff, 1);
    gdt[2] = segment(0x92, 0, 0xfffff, 1);
    gdt[3] = segment(0xfa, 0, 0xfffff, 1);
    gdt[4] = segment(0xf2, 0, 0xfffff, 1);
    gdt[5] = segment(0x89, (u32)&tss, sizeof tss - 1, 0);
    table_register.limit = sizeof gdt - 1;
    table_register.base = (u32)gdt;
    __asm__ volatile("lgdt %0\n\t"
                     "ljmp $0x08, $1f\n"
                     "1:\tmov $0x10, %%ax\n\t"
                     "mov %%ax, %%ds\n\tmov %%ax, %%es\n\tmov %%ax, %%fs\n\t"
                     "mov %%ax, %%gs\n\tmov %%ax, %%ss"
                     : : "m"(table_register) : "eax", "memory");
    tss.ss0 = 0x10;
    tss.esp0 = (u32)(kernel_stack + sizeof kernel_stack);
    tss.io_map = sizeof tss;
    __asm__ volatile("ltr %w0" : : "r"(0x28));

    for (int v = 0; v < 20; v++)
        if (trap_entries[v])
            gate(v, (void (*)(void))trap_entries[v], 0);
    gate(14, fault_entry, 0);
    gate(0x80, call_entry, 1);
    gate(0x81, back_from_user, 1);
    table_register.limit = sizeof idt - 1;
    table_register.base = (u32)idt;
    __asm__ volatile("lidt %0" : : "m"(table_register) : "memory");
}

/* ---- paging: the first 32 MB mapped to themselves, 4 KB pages, all
 * reachable from ring 3 ---- */

#define MAPPED_TABLES 8
#define PRESENT 1u
#define WRITABLE 2u
#define USER 4u

static u32 directory[1024] __attribute__((aligned(4096)));
static u32 other_directory[1024] __attribute__((aligned(4096)));
static u32 tables[MAPPED_TABLES][1024] __attribute__((aligned(4096)));

static void set_paging(void)
{
    for (u32 t = 0; t < MAPPED_TABLES; t++) {
        for (u32 i = 0; i < 1024; i++)
            tables[t][i] = ((t * 1024 + i) << 12) | PRESENT | WRITABLE | USER;
        directory[t] = other_directory[t] = (u32)tables[t] | PRESENT | WRITABLE | USER;
    }
    __asm__ volatile("mov %0, %%cr3\n\t"
                     "mov %%cr0, %%eax\n\t"
                     "or $0x80000000, %%eax\n\t"
                     "mov %%eax, %%cr0\n\t"
                     "jmp 1f\n1:"
                     : : "r"(directory) : "eax", "memory");
}

static u32 *entry_of(u32 address) { return &tables[address >> 22][(address >> 12) & 1023]; }

/* ---- what the handlers call ---- */

static u32 empty_call(void *frame) { (void)frame; return 0; }
u32 (*call_table[4])(void *) = {empty_call, empty_call, empty_call, empty_call};

#define FAULT_AREA 0x01800000u
#define FAULT_PAGES 256u
static volatile u32 faults;

void map_page(u32 address)
{
    u32 *pte = entry_of(address);
    if (address < FAULT_AREA || address >= FAULT_AREA + FAULT_PAGES * 4096 || (*pte & PRESENT)) {
        put("PROBE fault: page fault at ");
        put_number(address);
        put("\n");
        leave(0x10);
    }
    *pte |= PRESENT;
    __asm__ volatile("invlpg (%0)" : : "r"(address & ~0xfffu) : "memory");
    faults++;
}

struct task {
    u32 sp, stack_top, pgdir;
    struct task *next;
};
struct task first_task, second_task, *running;
static u8 second_kernel_stack[4096] __attribute__((aligned(16)));
static u8 second_user_stack[4096] __attribute__((aligned(16)));

/* The second task starts as if it had entered the kernel from other_task:
 * the processor's frame, the segment registers, the general registers. */
static void set_tasks(void)
{
    u32 *sp = (u32 *)(second_kernel_stack + sizeof second_kernel_stack);
    *--sp = 0x23;
    *--sp = (u32)(second_user_stack + sizeof second_user_stack);
    *--sp = 0x002;
    *--sp = 0x1b;
    *--sp = (u32)other_task;
    for (int i = 0; i < 4; i++)
        *--sp = 0x23;
    for (int i = 0; i < 8; i++)
        *--sp = 0;
    second_task = (struct task){(u32)sp, (u32)(second_kernel_stack + sizeof second_kernel_stack),
                                (u32)other_directory, &first_task};
    first_task = (struct task){0, (u32)(kernel_stack + sizeof kernel_stack), (u32)directory, &second_task};
    running = &first_task;
}

/* ---- the measurements ---- */

static volatile u32 loops, number;
static volatile u64 ticks;

static void report(const char *name, u64 t, u64 count)
{
    put("T ");
    put(name);
    put(" ");
    put_number(t);
    put(" ");
    put_number(count);
    put("\n");
}

static void user_calls(void) { ticks = time_calls(loops, number); }
static void user_loop(void) { ticks = time_loop(loops, number); }
static void user_touch(void) { ticks = time_touch((void *)FAULT_AREA, FAULT_PAGES); }

static void in_user(const char *name, void (*body)(void), u32 n)
{
    loops = n;
    run_in_user(body, (u32)(user_stack + sizeof user_stack));
    report(name, ticks, n);
}

#define COPY_FROM ((void *)0x00800000)
#define COPY_TO ((void *)0x00c00000)
#define BLOCK 65536u

void probe_main(void)
{
    put("\nPROBE start\n");
    set_tables();
    set_paging();
    /* Every interrupt line masked: none is taken while timing. */
    outb(0x21, 0xff);
    outb(0xa1, 0xff);
    for (u32 i = 0; i < 2 * BLOCK; i++)
        ((volatile u8 *)COPY_FROM)[i] = (u8)i;

    for (int r = 0; r < REPEATS; r++) {
        /* The loop a call is timed in, then the call through the table. */
        number = 1;
        in_user("loop", user_loop, 100000);
        in_user("call", user_calls, 100000);

        /* Copies in the kernel: rep movsl, and a byte at a time. */
        report("copy_movsl", time_copy(COPY_TO, COPY_FROM, BLOCK, 64, 0), 64ull * BLOCK);
        report("copy_bytes", time_copy(COPY_TO, COPY_FROM, BLOCK, 8, 1), 8ull * BLOCK);

        /* A ring-3 write to each of FAULT_PAGES absent pages, then the same
         * writes with the pages present. */
        for (u32 i = 0; i < FAULT_PAGES; i++)
            *entry_of(FAULT_AREA + i * 4096) &= ~PRESENT;
        __asm__ volatile("mov %0, %%cr3" : : "r"(directory) : "memory");
        faults = 0;
        in_user("fault", user_touch, FAULT_PAGES);
        if (faults != FAULT_PAGES) {
            put("PROBE fault: page faults missing\n");
            leave(0x10);
        }
        in_user("fault_loop", user_touch, FAULT_PAGES);

        /* Two ring-3 tasks in two address spaces, switching on each
         * system call: two switches a turn of the first task's loop. */
        gate(0x80, switch_entry, 1);
        set_tasks();
        number = 0;
        loops = 20000;
        run_in_user(user_calls, (u32)(user_stack + sizeof user_stack));
        report("switch", ticks, 2 * 20000);
        gate(0x80, call_entry, 1);
        tss.esp0 = (u32)(kernel_stack + sizeof kernel_stack);
        __asm__ volatile("mov %0, %%cr3" : : "r"(directory) : "memory");
    }
    put("PROBE done\n");
    leave(0);
}
