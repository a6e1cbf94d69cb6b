// The kernel's message ring, read without taking anything out of it: for
// dmesg, and for the programs that show what the kernel logged about a
// call it refused.
#pragma once

// As large as the kernel's ring of messages.
constexpr int KERNEL_LOG_SIZE = 65536;

// Copies the newest bytes of the ring, in log order, into buf: all of
// them when size is KERNEL_LOG_SIZE. Their count, or -1 with errno set.
int read_kernel_log(char* buf, int size);

// The text the kernel logged between two readings of the ring (before and
// after, as read_kernel_log gave them): where it starts in after, with its
// length in *len; nullptr when it cannot be told apart (nothing new, or
// the ring turned over more than the whole of after).
const char* logged_since(const char* before, int before_len, const char* after, int after_len, int* len);
