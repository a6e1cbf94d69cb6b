// The producers of the one-page /proc texts and the page writer they
// share: every text stops at the end of its page.
#pragma once
#include <vemox/kernel.h>
#include <vemox/types.h>
#include <asm/page.h>
#include <stdarg.h>

struct file;

// Appends formatted text to a page; what does not fit is dropped, so the
// text never runs past the page (the last byte stays a NUL).
struct page_text {
    char* buf;
    int len = 0;
    __printf(2, 3) void add(const char* fmt, ...)
    {
        int room = int(PAGE_SIZE) - len;
        if (room <= 1)
            return;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(buf + len, size_t(room), fmt, args);
        va_end(args);
        len += n < room ? n : room - 1;
    }
};

// Root texts; each returns its length.
int get_loadavg(char* page);
int get_uptime(char* page);
int get_meminfo(char* page);
int get_version(char* page);
int get_cmdline(char* page);
int get_kstat(char* page);

// Per-process texts; 0 when the process does not exist.
int get_status(int pid, char* page);
int get_stat(int pid, char* page);
int get_statm(int pid, char* page);
int get_env(int pid, char* page);
int get_arg(int pid, char* page);
int get_pidcpu(int pid, char* page);
ssize_t read_maps(int pid, file* f, char* buf, size_t count, s64* ppos);
