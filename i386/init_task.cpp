// The idle task of the boot processor: its task record and kernel stack in
// one 8 KB block, which the head code's initial stack pointer points into.
#include <vemox/compiler.h>

constexpr unsigned TASK_UNION_SIZE = 8192;

extern "C" {
__init_task_data unsigned long init_task_union[TASK_UNION_SIZE / sizeof(unsigned long)];
}
