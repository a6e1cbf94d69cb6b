// Host fakes of the wait-queue calls.
#include "kernel_fakes.h"
#include <vemox/wait.h>

namespace fake {
void (*on_sleep)() = nullptr;
int sleeps;
int wakeups;
}  // namespace fake

void interruptible_sleep_on(wait_queue**)
{
    fake::sleeps++;
    if (fake::on_sleep)
        fake::on_sleep();
    else
        fake::signal_pending = 1;
}

void __wake_up(waitqueue**, unsigned int) { fake::wakeups++; }
