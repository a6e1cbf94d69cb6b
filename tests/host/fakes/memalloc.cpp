// Host fakes of what the page allocator asks of the current task.
#include "kernel_fakes.h"
#include <vemox/sched.h>

namespace fake {
int memalloc;
int yields;
}  // namespace fake

int current_memalloc() { return fake::memalloc; }
void set_current_memalloc(int on) { fake::memalloc = on; }
void current_yield() { fake::yields++; }
