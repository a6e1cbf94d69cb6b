// I/O port regions.
#pragma once

void request_region(unsigned long from, unsigned long extent, const char* name);
