// A private local descriptor table: one per address space that asked for
// one through modify_ldt, shared by the tasks of that space.
#pragma once

constexpr unsigned LDT_ENTRIES = 8192;
constexpr unsigned LDT_ENTRY_SIZE = 8;
constexpr unsigned long LDT_BYTES = LDT_ENTRIES * LDT_ENTRY_SIZE;
static_assert(LDT_BYTES == 65536);
