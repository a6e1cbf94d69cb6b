// Reads a module object whole, for the module tools.
#pragma once
#include "vemox.h"

// The file's bytes (allocated) and its length, or null with errno set.
inline uint8_t* read_module_file(const char* path, size_t* length)
{
    int fd = open(path, 0);
    if (fd < 0)
        return nullptr;
    struct stat st;
    uint8_t* file = nullptr;
    if (fstat(fd, &st) == 0) {
        file = static_cast<uint8_t*>(malloc(st.st_size ? st.st_size : 1));
        if (!file)
            errno = ENOMEM;
        else if (read(fd, file, st.st_size) != long(st.st_size)) {
            if (!errno)
                errno = EIO;
            free(file);
            file = nullptr;
        }
    }
    int saved = errno;
    close(fd);
    errno = saved;
    *length = file ? size_t(st.st_size) : 0;
    return file;
}
