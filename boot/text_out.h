// Text on the serial port for the freestanding programs around the kernel
// (the boot stand-in and its probe): each defines serial_putc, this builds
// lines and numbers on it.
#pragma once
#include <stdint.h>

namespace {

void serial_putc(char c);

void puts(const char* s)
{
    for (; *s; s++) {
        if (*s == '\n')
            serial_putc('\r');
        serial_putc(*s);
    }
}

void put_dec(uint32_t v)
{
    char buf[12];
    int i = sizeof buf;
    buf[--i] = 0;
    do {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    puts(buf + i);
}

void put_hex(uint32_t v)
{
    serial_putc('0');
    serial_putc('x');
    for (int i = 0; i < 8; i++)
        serial_putc("0123456789abcdef"[(v >> (28 - 4 * i)) & 15]);
}

}  // namespace
