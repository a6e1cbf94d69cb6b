// The CRC-32 of the build machine's tools (reflected, polynomial
// 0xEDB88320, inverted before and after), so that a program's checksums
// compare with the host's.
#pragma once

// The CRC of n more bytes at p, continuing crc (0 to start).
unsigned crc32(unsigned crc, const void* p, unsigned long n);
