// A tiny test framework for programs that prove the kernel from user space.
// TEST(name) { ... } adds a case to the program's table; EXPECT_* report a
// failed check with its place and let the case go on; test_skip() says why
// a case cannot run here; run_tests() runs every case in order and prints
// "N passed, N failed" (skipped cases are in neither number).
#pragma once
#include "vemox.h"

struct test_case {
    const char* name;
    void (*run)();
    int line;  // where it is defined: cases run in this order
};

#define TEST(name)                                                                  \
    static void name();                                                             \
    [[gnu::used, gnu::section("vemox_tests")]] static const test_case name##_case = { \
        #name, name, __LINE__};                                                     \
    static void name()

void test_failed(const char* file, int line, const char* what);
// Values compare as long: addresses, sizes and negative results alike.
void test_failed_eq(const char* file, int line, const char* a, const char* b, long va,
                    long vb);

#define EXPECT_TRUE(cond) \
    ((cond) ? (void)0 : test_failed(__FILE__, __LINE__, #cond))
#define EXPECT_EQ(a, b)                                                                  \
    do {                                                                                 \
        long va_ = (long)(a), vb_ = (long)(b);                            \
        if (va_ != vb_)                                                                  \
            test_failed_eq(__FILE__, __LINE__, #a, #b, va_, vb_);                        \
    } while (0)
#define EXPECT_STREQ(a, b) \
    (strcmp((a), (b)) == 0 ? (void)0 : test_failed(__FILE__, __LINE__, #a " == " #b))
// A call that must fail with the given error number.
#define EXPECT_ERRNO(call, err)                                                          \
    do {                                                                                 \
        errno = 0;                                                                       \
        long r_ = (long)(call);                                                          \
        EXPECT_EQ(r_, -1);                                                               \
        EXPECT_EQ(errno, err);                                                           \
    } while (0)

// Ends the current case as skipped, for the reason given (the case returns
// right after): it prints "name: skipped: why" and counts neither as passed
// nor as failed. For what the machine or the image lacks, never for a fault.
void test_skip(const char* why);

// The failed checks of the running case so far: a child process forked by
// a case reports its own through its exit status.
int current_case_failures();

// Runs every case; returns the number of failed cases.
int run_tests();
