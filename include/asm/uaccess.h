// Access to user memory. Every access checks the range against the current
// task's address limit and survives a page fault through the exception
// table.
#pragma once
#include <vemox/types.h>

// Block copies return the number of bytes not copied (a refused range: all
// of them; a fault while copying from user space zero-fills the rest).
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
// One byte: 0, or -EFAULT.
int put_user_u8(u8 v, u8* p);
// Non-zero when [p, p + n) lies in the range the task may write.
int access_ok_write(const void* p, unsigned long n);
