// Reading the loader's video option.
#include "video.h"
#include "module_option.h"

namespace boot {

namespace {
bool read_number(const char*& s, uint32_t* v)
{
    if (*s < '0' || *s > '9')
        return false;
    uint32_t n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + uint32_t(*s++ - '0');
        if (n > 100000)
            return false;
    }
    *v = n;
    return true;
}
}  // namespace

bool parse_video_mode(const char* s, VideoMode* mode)
{
    uint32_t w, h, d;
    if (!read_number(s, &w) || *s++ != 'x' || !read_number(s, &h) || *s++ != 'x' || !read_number(s, &d))
        return false;
    if (*s && *s != ' ')
        return false;
    if (d != 8 && d != 15 && d != 16 && d != 24 && d != 32)
        return false;
    // The adapter's limits; the width a multiple of 8 keeps lines whole.
    if (w < 320 || w > 1600 || h < 200 || h > 1200 || w % 8)
        return false;
    *mode = {uint16_t(w), uint16_t(h), uint16_t(d)};
    return true;
}

bool find_video_option(const char* s, VideoMode* mode, bool* malformed)
{
    *malformed = false;
    const char* value = module_option(s, "video=");
    if (!value)
        return false;
    if (parse_video_mode(value, mode))
        return true;
    *malformed = true;
    return false;
}

}  // namespace boot
