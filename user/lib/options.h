// Single-letter options of a command line: the words before the operands
// that start with "-" (but are not "-" alone), up to a "--", which is
// skipped. Each letter of letters sets the flag at its place in flags.
#pragma once

// The index of the first operand, or -1 with *bad set to a letter that is
// not in letters.
int parse_flags(int argc, char** argv, const char* letters, bool* const* flags, char* bad);
