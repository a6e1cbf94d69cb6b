#include "setup_cmdline.h"
#include <vemox/compiler.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

namespace {
constexpr unsigned long PAGE_OFFSET = 0xC0000000;
constexpr int COMMAND_LINE_SIZE = 256;
}

__init void copy_boot_command_line(const char* from, char* to, boot_memory_words* words)
{
    char* const start = to;
    char c = ' ';
    int len = 0;

    for (;;) {
        // A word is recognised at the start of the line and after a blank.
        if (c == ' ' && strncmp(from, "mem=", 4) == 0) {
            if (to != start)
                to--;  // take back the blank already copied
            if (strncmp(from + 4, "nopentium", 9) == 0) {
                from += 4 + 9;
                words->nopentium = true;
            } else {
                char* end;
                unsigned long value = simple_strtoul(from + 4, &end, 0);
                from = end;
                if (*from == 'K' || *from == 'k') {
                    value <<= 10;
                    from++;
                } else if (*from == 'M' || *from == 'm') {
                    value <<= 20;
                    from++;
                }
                words->memory_end = value;
            }
        } else if (c == ' ' && strncmp(from, "endbase=", 8) == 0) {
            if (to != start)
                to--;
            char* end;
            words->endbase = simple_strtoul(from + 8, &end, 0) + PAGE_OFFSET;
            words->endbase_given = true;
            from = end;
        }
        c = *from++;
        if (!c)
            break;
        if (COMMAND_LINE_SIZE <= ++len)
            break;
        *to++ = c;
    }
    *to = '\0';
}
