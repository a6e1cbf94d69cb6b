// The raw device control requests (character major 162, minor 0), shared by
// the kernel and user programs.
#pragma once

constexpr unsigned RAW_MAJOR = 162;
constexpr unsigned RAW_SETBIND = 0xAC00;
constexpr unsigned RAW_GETBIND = 0xAC01;

// 20 bytes: the 64-bit numbers are unaligned.
struct [[gnu::packed]] raw_config_request {
    int raw_minor;
    unsigned long long block_major;
    unsigned long long block_minor;
};
static_assert(sizeof(raw_config_request) == 20);
static_assert(__builtin_offsetof(raw_config_request, block_major) == 4);
static_assert(__builtin_offsetof(raw_config_request, block_minor) == 12);
