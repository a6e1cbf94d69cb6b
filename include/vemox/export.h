// The kernel's export table: one ksymtab_entry per exported function or
// variable, gathered by the linker into __ksymtab. Each name carries a
// version suffix, "_Rsmp" (uniprocessor images "_R") and 8 hexadecimal
// digits of a checksum of the symbol's declared interface, so that a module
// built against another interface fails to link instead of misbehaving.
// The checksum is a CRC-32 of the name and of the compiler's spelling of the
// symbol's type: the same declaration always gives the same digits.
#pragma once
#include <vemox/module.h>

namespace ksym {

template <typename T>
consteval const char* interface_text()
{
    return __PRETTY_FUNCTION__;
}

consteval u32 crc32(const char* s, u32 crc)
{
    for (; *s; s++) {
        crc ^= static_cast<unsigned char>(*s);
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

template <typename T>
consteval u32 checksum(const char* name)
{
    return ~crc32(interface_text<T>(), crc32(name, 0xffffffff));
}

#if CONFIG_SMP
constexpr char suffix[] = "_Rsmp";
#else
constexpr char suffix[] = "_R";
#endif

template <size_t N>
struct versioned_name {
    char text[N + sizeof(suffix) - 1 + 8];
};

template <size_t N>
consteval versioned_name<N> make_name(const char (&name)[N], u32 crc)
{
    versioned_name<N> r{};
    size_t i = 0;
    for (; i < N - 1; i++)
        r.text[i] = name[i];
    for (size_t j = 0; j < sizeof(suffix) - 1; j++)
        r.text[i++] = suffix[j];
    for (int d = 7; d >= 0; d--)
        r.text[i++] = "0123456789abcdef"[(crc >> (4 * d)) & 15];
    r.text[i] = 0;
    return r;
}

}  // namespace ksym

#define EXPORT_SYMBOL_NAMED(sym, text)                                                        \
    [[gnu::section("__ksymtab"), gnu::used]] const ksymtab_entry ksym_entry_##sym = {        \
        reinterpret_cast<unsigned long>(&sym), text}

// A versioned export.
#define EXPORT_SYMBOL(sym)                                                                    \
    [[gnu::section(".kstrtab")]] constexpr auto ksym_name_##sym =                            \
        ksym::make_name(#sym, ksym::checksum<decltype(&sym)>(#sym));                          \
    EXPORT_SYMBOL_NAMED(sym, ksym_name_##sym.text)

// A versioned export of one of several overloads of a name: the one of the
// given pointer type.
#define EXPORT_SYMBOL_OVERLOAD(sym, type)                                                     \
    [[gnu::section(".kstrtab")]] constexpr auto ksym_name_##sym =                            \
        ksym::make_name(#sym, ksym::checksum<type>(#sym));                                    \
    [[gnu::section("__ksymtab"), gnu::used]] const ksymtab_entry ksym_entry_##sym = {        \
        reinterpret_cast<unsigned long>(static_cast<type>(&sym)), ksym_name_##sym.text}

// An export without suffix: routines called from assembly with register
// arguments, whose interface no declaration describes.
#define EXPORT_SYMBOL_NOVERS(sym)                                                             \
    [[gnu::section(".kstrtab")]] constexpr char ksym_name_##sym[] = #sym;                    \
    EXPORT_SYMBOL_NAMED(sym, ksym_name_##sym)
