// Wait queues: a queue is a pointer to its first sleeper, null when empty.
#pragma once

struct wait_queue;

// Sleeps until woken or, for the interruptible form, until a signal
// arrives. Caller holds no spin lock.
void interruptible_sleep_on(wait_queue** q);
void wake_up_interruptible(wait_queue** q);
