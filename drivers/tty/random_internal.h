// Shared between the pool (random_pool.cpp) and its devices (random.cpp).
#pragma once
#include <vemox/random.h>
#include <vemox/wait.h>
#include <vemox/time.h>

extern timer_rand_state keyboard_timer_state, mouse_timer_state, extract_timer_state;
extern waitqueue* random_read_wait;
extern waitqueue* random_write_wait;
extern waitqueue* random_poll_wait;

// Adds n (either sign) to the entropy count, clamped to 0-4096, in one
// atomic step; returns the new count.
u32 credit_entropy_store(random_state* r, int n);
void add_timer_randomness(random_state* r, timer_rand_state* state, u32 num);
// Hashes nbytes out of the pool into buf (user memory when to_user): the
// count, or -14 / -4 when nothing was delivered.
ssize_t extract_entropy(random_state* r, void* buf, size_t nbytes, bool to_user);
// Zeroes the pool, then seeds it with the time of day and the system name.
void rand_clear_pool();

// What the pool asks of the task and clock layers.
bool random_need_resched();
bool random_signal_pending();
void random_schedule();
void random_time_of_day(timeval* tv);
