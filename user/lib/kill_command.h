// The kill command, for /bin/kill and the shell's built-in:
//   kill [-SIGNAL] [--] TARGET...
// SIGNAL a number or a name (TERM by default); a TARGET is a process
// number, negative for a process group (after the signal, or after "--":
// a lone "-9" is a signal without a process).
#pragma once

// Sends the signal to a TARGET word that is no number: returns its status
// (0 when sent), or -1 when the word names nothing (kill then says so).
using kill_other_target = int (*)(const char* word, int sig);

// Runs the command; `other` (may be null) takes words that are no number.
// Returns the command's status: 0, 1 after a failed target, 2 for a usage
// error.
int kill_command(int argc, char** argv, kill_other_target other);
