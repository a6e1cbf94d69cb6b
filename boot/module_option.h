// Words of the kernel module's string (its file name first, then words
// separated by blanks) that the loader itself acts on.
#pragma once

namespace boot {

// Where the value of the first word that begins with key (such as
// "video=") starts, or nullptr; the value ends at a blank or the string's end.
inline const char* module_option(const char* s, const char* key)
{
    if (!s)
        return nullptr;
    // Skip the file name.
    while (*s == ' ')
        s++;
    while (*s && *s != ' ')
        s++;
    while (*s) {
        while (*s == ' ')
            s++;
        const char* k = key;
        while (*k && *s == *k) {
            s++;
            k++;
        }
        if (!*k)
            return s;
        while (*s && *s != ' ')
            s++;
    }
    return nullptr;
}

}  // namespace boot
