// Section markers and small compiler helpers.
#pragma once
#include <stddef.h>

// Start-up-only code and data: gathered by the linker script between
// __init_begin and __init_end and handed back to the page allocator by
// free_initmem once init no longer needs them. Nothing may point into
// them afterwards.
#define __init __attribute__((section(".init.text")))
#define __initdata __attribute__((section(".init.data")))

// The idle task's 8 KB block (task record and kernel stack).
#define __init_task_data __attribute__((section(".init_task.data"), aligned(8192)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define asmlinkage extern "C"
#define __noreturn __attribute__((noreturn))
#define __printf(a, b) __attribute__((format(printf, a, b)))

template <typename T, size_t N>
constexpr size_t ARRAY_SIZE(T (&)[N]) { return N; }

#define VEMOX_STRINGIFY_1(x) #x
#define VEMOX_STRINGIFY(x) VEMOX_STRINGIFY_1(x)
