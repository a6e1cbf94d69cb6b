#include "test.h"

extern "C" const test_case __start_vemox_tests[], __stop_vemox_tests[];

namespace {
int current_failures;
const char* current_skip;
}

void test_skip(const char* why) { current_skip = why; }
int current_case_failures() { return current_failures; }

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
    // The compiler may lay the table out in any order; cases run in the
    // order of their definitions, since later ones may build on earlier.
    int n = int(__stop_vemox_tests - __start_vemox_tests);
    const test_case** order = static_cast<const test_case**>(malloc((n ? n : 1) * sizeof(test_case*)));
    if (!order) {
        printf("test: out of memory\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        const test_case* t = &__start_vemox_tests[i];
        int j = i;
        for (; j > 0 && order[j - 1]->line > t->line; j--)
            order[j] = order[j - 1];
        order[j] = t;
    }
    for (int i = 0; i < n; i++) {
        const test_case* t = order[i];
        current_failures = 0;
        current_skip = nullptr;
        t->run();
        if (current_failures) {
            printf("%s: FAILED\n", t->name);
            failed++;
        } else if (current_skip) {
            printf("%s: skipped: %s\n", t->name, current_skip);
        } else {
            printf("%s: ok\n", t->name);
            passed++;
        }
    }
    free(order);
    printf("%d passed, %d failed\n", passed, failed);
    return failed;
}
