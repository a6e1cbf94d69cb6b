// Kernel messages, panic, formatting and number parsing.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <vemox/compiler.h>
#include <vemox/host_names.h>

// Level prefixes of kernel messages; 0 is the most urgent.
#define KERN_EMERG "<0>"    // system is unusable
#define KERN_ALERT "<1>"    // action must be taken at once
#define KERN_CRIT "<2>"     // critical conditions
#define KERN_ERR "<3>"      // error conditions
#define KERN_WARNING "<4>"  // warning conditions
#define KERN_NOTICE "<5>"   // normal but significant
#define KERN_INFO "<6>"     // informational
#define KERN_DEBUG "<7>"    // debug-level messages

// The four message levels, in this order also the sysctl variable "printk".
// A message reaches the consoles when its level is below console_loglevel.
extern "C" int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// Seconds panic waits before restarting; 0 waits for ever. "panic=" and the
// sysctl variable "panic".
extern "C" int panic_timeout;

extern "C" {
// Formats into the kernel log and the consoles; any context, interrupt
// handlers included. A message is cut to 1020 bytes. Returns the number of
// bytes formatted (after the cut).
int printk(const char* fmt, ...) __printf(1, 2);
// Prints msg when the console is free, else drops it; never waits. For
// handlers that may have interrupted printk itself.
void printk_if_idle(const char* msg);
// Reports, syncs when safe, stops the other processors, then restarts after
// panic_timeout seconds or waits for ever.
void panic(const char* fmt, ...) __printf(1, 2) __noreturn;

// Unbounded: buf must hold the whole result. Returns the length written
// before the terminating NUL.
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
// Bounded: writes at most size bytes including the NUL (none when size is
// 0), cutting the text; returns the length the whole text would have had.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
// The large-memory build's 64-bit number formatter behind the 'L'
// qualifier: value in base 2..36, flags as the formatter's (1 zero pad,
// 2 signed, 4 plus, 8 space, 16 left, 32 alternate form, 64 upper case).
// Writes without a NUL and returns the position past the last byte, or
// null (nothing written) for a bad base.
char* lnumber(char* out, unsigned long long value, int base, int width, int precision, int flags);

// Number parsing for boot options, sysctl and /proc writes. Base 0 picks
// the base from a "0" (octal) or "0x" (hexadecimal) prefix. When endp is
// not null it receives the position of the first byte not used.
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);

int sys_syslog(int type, char* buf, int len);
}

// The syslog commands 0-8, for the system call and /proc/kmsg.
int do_syslog(int type, char* buf, int len);

// Boot options "console=" and "panic=" (cooked form: ints[0] is the count
// of leading integers, ints[1..10] their values).
void console_setup(char* str, int* ints);
void panic_setup(char* str, int* ints);

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
