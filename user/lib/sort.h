// Sorting an array of strings (a stable merge sort), for ls, sort and the
// shell's file-name patterns.
#pragma once

// Sorts n strings by cmp (negative, 0 or positive, like strcmp); false
// when there is no memory for the merge.
bool sort_strings(char** v, int n, int (*cmp)(const char* a, const char* b));
