// Number parsing and the formatter behind printk, panic and every /proc
// text writer.
//
// One formatter serves both entry points: vsprintf writes without a bound,
// as its callers size their buffers for the whole text; vsnprintf cuts the
// text at the buffer's end, so that a long argument can never write past a
// fixed buffer (printk and panic use it).
#include <vemox/kernel.h>
#include <vemox/ctype.h>
#include <vemox/string.h>
#include <vemox/config.h>
#include <vemox/types.h>
#include <vemox/export.h>

extern "C" {

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base)
{
    unsigned long result = 0;
    if (!base) {
        base = 10;
        if (*cp == '0') {
            base = 8;
            cp++;
            // Only a lower-case x followed by a hex digit makes it hex.
            if (*cp == 'x' && isxdigit(cp[1])) {
                cp++;
                base = 16;
            }
        }
    }
    while (isxdigit(*cp)) {
        unsigned value = isdigit(*cp) ? unsigned(*cp - '0') : unsigned(toupper(*cp) - 'A' + 10);
        if (value >= base)
            break;
        result = result * base + value;
        cp++;
    }
    if (endp)
        *endp = (char*)cp;
    return result;
}

long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-')
        return -long(simple_strtoul(cp + 1, endp, base));
    return long(simple_strtoul(cp, endp, base));
}

}  // extern "C"

namespace {

enum : int {
    ZEROPAD = 1,   // pad with '0'
    SIGN = 2,      // signed conversion
    PLUS = 4,      // '+' before non-negative values
    SPACE = 8,     // ' ' before non-negative values
    LEFT = 16,     // left-justify
    SPECIAL = 32,  // "0" before octal, "0x"/"0X" before hexadecimal
    LARGE = 64,    // upper-case digit letters
};

// Where formatted bytes go. Every byte is counted; it is stored only while
// the count is below the limit, which leaves room for the NUL. Counting
// instead of advancing a pointer keeps a bounded buffer's end from ever
// being passed, even by pointer arithmetic.
struct sink {
    char* buf;
    size_t limit;
    size_t count;

    void put(char c)
    {
        if (count < limit)
            buf[count] = c;
        count++;
    }
    void pad(char c, int n)
    {
        while (n-- > 0)
            put(c);
    }
};

// Reads decimal digits at *s, advancing past them; 0 when there are none.
int skip_atoi(const char** s)
{
    int i = 0;
    while (**s >= '0' && **s <= '9')
        i = i * 10 + (*(*s)++ - '0');
    return i;
}

// Digits of a value, least significant first. 32-bit values divide
// natively; 64-bit ones through divide_digit, which needs no compiler helper.
int digits_of(u32 v, unsigned base, const char* set, char* tmp)
{
    int i = 0;
    do {
        tmp[i++] = set[v % base];
        v /= base;
    } while (v);
    return i;
}

// Divides v in place by a base of at most 36 with three 32-bit divisions
// (the high word, then 24 and 8 more bits of the low word, each remainder
// carried into the next step) and returns the remainder: no step can
// overflow, and no 64-bit helper is needed.
[[maybe_unused]] unsigned divide_digit(u64& v, unsigned base)
{
    u32 high = u32(v >> 32), low = u32(v);
    u32 q_high = high / base;
    u32 rest = ((high % base) << 24) | (low >> 8);
    u32 q_mid = rest / base;
    rest = ((rest % base) << 8) | (low & 0xFF);
    u32 q_low = rest / base;
    v = (u64(q_high) << 32) | (q_mid << 8) | q_low;
    return rest % base;
}

[[maybe_unused]] int digits_of(u64 v, unsigned base, const char* set, char* tmp)
{
    int i = 0;
    do {
        tmp[i++] = set[divide_digit(v, base)];
    } while (v);
    return i;
}

// Formats one number: U is u32, or u64 for the 64-bit qualifier of
// large-memory builds. Returns false, writing nothing, for a base outside
// 2..36.
template <typename U>
bool number(sink& out, U num, int base, int size, int precision, int type)
{
    const char* digits = (type & LARGE) ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        : "0123456789abcdefghijklmnopqrstuvwxyz";
    if (type & LEFT)
        type &= ~ZEROPAD;
    if (base < 2 || base > 36)
        return false;
    char c = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        constexpr U top = U(1) << (sizeof(U) * 8 - 1);
        if (num & top) {
            sign = '-';
            num = U(0) - num;
            size--;
        } else if (type & PLUS) {
            sign = '+';
            size--;
        } else if (type & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & SPECIAL) {
        if (base == 16)
            size -= 2;
        else if (base == 8)
            size--;
    }
    char tmp[66];
    int i = digits_of(num, unsigned(base), digits, tmp);
    if (i > precision)
        precision = i;
    size -= precision;
    if (!(type & (ZEROPAD | LEFT))) {
        out.pad(' ', size);
        size = 0;
    }
    if (sign)
        out.put(sign);
    if (type & SPECIAL) {
        if (base == 8) {
            out.put('0');
        } else if (base == 16) {
            out.put('0');
            out.put(digits[33]);
        }
    }
    if (!(type & LEFT)) {
        out.pad(c, size);
        size = 0;
    }
    out.pad('0', precision - i);
    while (i-- > 0)
        out.put(tmp[i]);
    out.pad(' ', size);
    return true;
}

void format(sink& out, const char* fmt, va_list args)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            out.put(*fmt);
            continue;
        }

        int flags = 0;
        for (;;) {
            fmt++;  // also skips the first '%'
            if (*fmt == '-')
                flags |= LEFT;
            else if (*fmt == '+')
                flags |= PLUS;
            else if (*fmt == ' ')
                flags |= SPACE;
            else if (*fmt == '#')
                flags |= SPECIAL;
            else if (*fmt == '0')
                flags |= ZEROPAD;
            else
                break;
        }

        int field_width = -1;
        if (*fmt >= '0' && *fmt <= '9') {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            field_width = va_arg(args, int);
            if (field_width < 0) {
                field_width = -field_width;
                flags |= LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (*fmt >= '0' && *fmt <= '9') {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            }
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            fmt++;
        }

        int base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & LEFT)) {
                out.pad(' ', field_width - 1);
                field_width = 0;
            }
            out.put((char)(unsigned char)va_arg(args, int));
            out.pad(' ', field_width - 1);
            continue;

        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "<NULL>";
            int len = int(strnlen(s, precision < 0 ? size_t(-1) : size_t(precision)));
            if (!(flags & LEFT)) {
                out.pad(' ', field_width - len);
                field_width = 0;
            }
            for (int i = 0; i < len; i++)
                out.put(s[i]);
            out.pad(' ', field_width - len);
            continue;
        }

        case 'p':
            if (field_width == -1) {
                field_width = 2 * int(sizeof(void*));
                flags |= ZEROPAD;
            }
            number(out, u32(uintptr_t(va_arg(args, void*))), 16, field_width, precision, flags);
            continue;

        case 'n': {
            // The same store for every qualifier.
            int* ip = va_arg(args, int*);
            *ip = int(out.count);
            continue;
        }

        case '%':
            out.put('%');
            continue;

        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= LARGE;
            base = 16;
            break;
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;

        default:
            // Unknown conversion: the '%' and the byte as they are; at the
            // end of the format only the '%'.
            out.put('%');
            if (*fmt)
                out.put(*fmt);
            else
                fmt--;
            continue;
        }

        if constexpr (config::bigmem) {
            if (qualifier == 'L') {
                number(out, va_arg(args, u64), base, field_width, precision, flags);
                continue;
            }
        }
        u32 num = va_arg(args, u32);
        if (qualifier == 'h')
            num = (flags & SIGN) ? u32(s32(s16(num))) : u32(u16(num));
        number(out, num, base, field_width, precision, flags);
    }
}

}  // namespace

extern "C" {

int vsprintf(char* buf, const char* fmt, va_list args)
{
    sink out{buf, size_t(-1), 0};
    format(out, fmt, args);
    buf[out.count] = 0;
    return int(out.count);
}

int sprintf(char* buf, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsprintf(buf, fmt, args);
    va_end(args);
    return n;
}

#if CONFIG_BIGMEM
char* lnumber(char* out, unsigned long long value, int base, int width, int precision, int flags)
{
    sink dest{out, size_t(-1), 0};
    if (!number(dest, value, base, width, precision, flags))
        return nullptr;
    return out + dest.count;
}
#endif

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    sink out{buf, size ? size - 1 : 0, 0};
    format(out, fmt, args);
    if (size)
        buf[out.count < out.limit ? out.count : out.limit] = 0;
    return int(out.count);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(vsprintf);
}  // namespace
