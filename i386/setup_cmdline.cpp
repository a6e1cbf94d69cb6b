#include "setup_cmdline.h"
#include <vemox/compiler.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

namespace {
constexpr unsigned long PAGE_OFFSET = 0xC0000000;
constexpr int COMMAND_LINE_SIZE = 256;

// Reads the size after "mem=" and returns where its word ends. A word that
// is no size, or a size below the least the kernel runs in, would leave
// start-up to fail much later without saying why: it is refused with a
// message and the detected size kept.
__init const char* take_memory_size(const char* word, boot_memory_words* words)
{
    char* end;
    unsigned long value = simple_strtoul(word, &end, 0);
    const char* from = end;
    bool number = from != word;
    unsigned shift = 0;
    if (*from == 'K' || *from == 'k') {
        shift = 10;
        from++;
    } else if (*from == 'M' || *from == 'm') {
        shift = 20;
        from++;
    }
    int len = 0;
    while (word[len] && word[len] != ' ')
        len++;
    if (!number || (*from && *from != ' ') || (value << shift >> shift) != value) {
        printk(KERN_WARNING "mem=%.*s: not a memory size, keeping %luk\n", len, word, words->memory_end >> 10);
        return word + len;
    }
    value <<= shift;
    if (value < words->memory_floor) {
        printk(KERN_WARNING "mem=%.*s: the kernel needs at least %luk, keeping %luk\n", len, word,
               words->memory_floor >> 10, words->memory_end >> 10);
        return from;
    }
    words->memory_end = value;
    return from;
}

}  // namespace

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
                from = take_memory_size(from + 4, words);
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
