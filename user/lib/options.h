// The options of a command line, read one at a time, shared by every
// program in /bin and /sbin that takes options or file names.
//
// An option word starts with "-" (but is not "-" alone, which is an
// operand: standard input) and holds one or more option letters. The
// program lists the letters it takes; a letter followed by ':' in the list
// takes a value, the rest of its word or else the next word ("-m755" or
// "-m 755"). '#' in the list stands for a count written as "-N": such a
// word is option '#' with the digits as its value. A word "--" ends the
// options and is dropped: every word after it is an operand, so a name
// that starts with "-" is an operand only after "--".
//
// Options may stand before, between or after the operands, unless the
// list starts with '+': then the first operand ends the options, and it
// and every word after it are operands as they are (a program and its
// arguments, or words the program reads by its own grammar).
//
// A letter the program does not take, or a value missing, is reported on
// standard error as
//   PROGRAM: unknown option -x          (or: option -m needs a value)
//   usage: USAGE
// and the program ends with status 2, the status of a usage error.
#pragma once

struct option_scan {
    int argc;
    char** argv;
    const char* letters;
    const char* usage;
    bool in_order;      // the list started with '+'
    int next;           // the next word to read
    const char* rest;   // the letters still to read in the current word
    // The value of the option last returned, if it takes one.
    const char* value;
    // Once next_option returned 0: the operands, in their order, as
    // argv[1..count] (argv[count + 1] is null).
    int count;
};

void options_start(option_scan* s, int argc, char** argv, const char* letters, const char* usage);

// The next option's letter ('#' for a count), with its value in s->value;
// 0 once the command line is read, the operands then in argv[1..count];
// '?' after reporting an unknown option or a missing value.
int next_option(option_scan* s);

// Prints "usage: USAGE" on standard error and returns 2.
int usage_error(const char* usage);

// Prints "PROGRAM: unknown option WORD" and the usage on standard error
// and returns 2: for a program that reads a word of its own grammar that
// starts with "-".
int unknown_option(const char* word, const char* usage);

// For a program that takes no options: reads the command line as above,
// and returns the new argc (the operands then in argv[1..argc - 1]), or
// -1 after reporting an option.
int without_options(int argc, char** argv, const char* usage);

// A letter bound to what it sets: a flag, or for a letter that takes a
// value, the place the value is kept (the last one given).
struct option_binding {
    char letter;
    bool* flag;
    const char** value = nullptr;
};

// For a program whose options only set flags or keep values: reads the
// command line as above, each letter doing what it is bound to. Returns
// the new argc (the operands then in argv[1..argc - 1]), or -1 after
// reporting an unknown option or a missing value.
int bound_options(int argc, char** argv, const option_binding* bound, int count, const char* usage);

template <int N>
int bound_options(int argc, char** argv, const option_binding (&bound)[N], const char* usage)
{
    return bound_options(argc, argv, bound, N, usage);
}
