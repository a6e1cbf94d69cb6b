// The counted checks of the file-system checkers the host starts as the
// first program (ext2-check, iso-check): a failed one is said as
// "PROGRAM: WHAT NAME: FAILED", and both counts go into the closing
// "N passed, N failed" line.
#pragma once
#include "vemox.h"

extern const char checker_name[];  // PROGRAM, defined by the checker
inline int passed, failed;

inline void check(bool ok, const char* what, const char* name)
{
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("%s: %s %s: FAILED\n", checker_name, what, name);
    }
}
