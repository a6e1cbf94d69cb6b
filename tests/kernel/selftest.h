// Self-tests of the kernel-test image: steps no host test can reach and no
// user program can reach yet. A test is a function returning the number of
// its checks that failed; SELFTEST places it in the .selftests table, which
// init runs after start-up and before the first program, printing one line
// per test and the closing line "N passed, N failed".
#pragma once
#include <vemox/kernel.h>

struct selftest {
    const char* name;
    int (*run)();
};

#define SELFTEST(fn)                                                              \
    static int fn();                                                              \
    [[gnu::used, gnu::section(".selftests")]] static const selftest fn##_entry = { \
        #fn, fn};                                                                 \
    static int fn()

// Reports a failed check and counts it.
#define CHECK(cond)                                                                  \
    ((cond) ? 0 : (printk(KERN_ERR "selftest check failed: %s (%s:%d)\n", #cond, __FILE__, \
                          __LINE__), 1))

void selftest_run_all();

// True when the guest test booted the image with a fixed instruction clock
// and said so with "selftest_icount": only then do delay loops and tick
// counts keep their proportions; on a loaded host the emulator drops and
// bunches timer interrupts.
bool selftest_exact_clock();
