// The 32 bottom-half slots: deferred halves of interrupt work, run with
// interrupts enabled on the way out of interrupts and system calls, on one
// processor at a time and never while a handler runs.
#pragma once

extern "C" {
extern void (*bh_base[32])();
extern volatile unsigned long bh_active;  // marked slots
extern volatile unsigned long bh_mask;    // enabled slots
extern int bh_mask_count[32];             // disable nesting per slot
// Bit 0: some processor runs bottom halves.
extern volatile unsigned long global_bh_count;
// Callers holding bottom halves off.
extern volatile int global_bh_lock;
}

// Installs routine in slot nr and enables it.
void init_bh(int nr, void (*routine)());
void remove_bh(int nr);
// Marks slot nr to run at the next opportunity; any context, no lock.
void mark_bh(int nr);
// Disable nests; enable undoes one disable.
void disable_bh(int nr);
void enable_bh(int nr);
// Non-zero when some slot is both marked and enabled.
#ifdef VEMOX_HOST_TEST
int bottom_halves_pending();
#else
inline int bottom_halves_pending() { return (bh_active & bh_mask) != 0; }
#endif
// Runs the marked slots (exit path, do_IRQ, schedule).
void do_bottom_half();
// Returns when no processor runs bottom halves (unless the caller is in a
// handler or a bottom half itself).
void synchronize_bh();
// An atomic section without bottom halves.
void start_bh_atomic();
void end_bh_atomic();
// Gives back the holds of a task that exits inside such a section (an
// oops there): otherwise bottom halves would stay off for good.
void release_task_bh_atomic();

// Holds bottom halves off for a scope.
struct [[nodiscard]] bh_atomic_guard {
    bh_atomic_guard() { start_bh_atomic(); }
    ~bh_atomic_guard() { end_bh_atomic(); }
    bh_atomic_guard(const bh_atomic_guard&) = delete;
    bh_atomic_guard& operator=(const bh_atomic_guard&) = delete;
};
