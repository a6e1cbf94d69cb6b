#include "test.h"

extern "C" const test_case __start_vemox_tests[], __stop_vemox_tests[];

namespace {
int current_failures;
}

void test_failed(const char* file, int line, const char* what)
{
    current_failures++;
    printf("  check failed: %s (%s:%d)\n", what, file, line);
}

void test_failed_eq(const char* file, int line, const char* a, const char* b, long va,
                    long vb)
{
    current_failures++;
    printf("  check failed: %s == %s: %ld != %ld (%s:%d)\n", a, b, va, vb, file, line);
}

int run_tests()
{
    int passed = 0, failed = 0;
    // The linker may lay the records out in any order: take them by line.
    for (int last = 0;;) {
        const test_case* t = nullptr;
        for (const test_case* c = __start_vemox_tests; c < __stop_vemox_tests; c++)
            if (c->line > last && (!t || c->line < t->line))
                t = c;
        if (!t)
            break;
        last = t->line;
        current_failures = 0;
        t->run();
        printf("%s: %s\n", t->name, current_failures ? "FAILED" : "ok");
        if (current_failures)
            failed++;
        else
            passed++;
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed;
}
