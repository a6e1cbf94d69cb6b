// Text a line at a time, for the programs that filter text (head, tail,
// grep, wc, sort, more): a buffered reader over a descriptor, and the
// opening of the files they are given.
#pragma once
#include "vemox.h"

struct line_reader {
    int fd;
    char buf[4096];
    size_t start, end;  // unread bytes of buf
    bool at_end;
    char* line;         // the line last returned, without its newline
    size_t room;
};

void line_reader_init(line_reader* r, int fd);
// The next line (NUL-terminated, without the newline; a last line without
// one counts too) with its length in *len; nullptr at the end of input,
// and on a read error with errno set and *len -1.
char* next_line(line_reader* r, long* len);
void line_reader_free(line_reader* r);

// Opens a file to read; "-" is standard input. Reports a failure as
// "program: name: error" and returns -1.
int open_input(const char* name);
// Closes what open_input opened (standard input stays open).
void close_input(int fd);

// The options of head and tail: "-n N" (or "-N") sets *count. Returns the
// number of file names, moved to argv[1..]; -1 after reporting a bad
// count or an unknown option with the usage text.
int line_count_options(int argc, char** argv, long* count, const char* usage);

// Copies the next blank-separated word of s (the line ends at a newline)
// into out, at most size - 1 characters, and moves s past it.
void next_word(const char*& s, char* out, int size);
