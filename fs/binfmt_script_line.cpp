// The first line of an interpreter script.
#include <vemox/binfmts.h>
#include <uapi/errno.h>

namespace {
inline bool blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

int parse_script_line(char* buf, char** interp, char** name, char** arg)
{
    buf[BINPRM_BUF_SIZE - 1] = 0;
    char* cp = buf;
    while (*cp && *cp != '\n')
        cp++;
    if (!*cp)
        cp = buf + BINPRM_BUF_SIZE - 1;
    *cp = 0;
    while (cp > buf) {
        cp--;
        if (!blank(*cp))
            break;
        *cp = 0;
    }
    for (cp = buf + 2; blank(*cp); cp++)
        ;
    if (!*cp)
        return -ENOEXEC;
    *interp = *name = cp;
    for (; *cp && !blank(*cp); cp++)
        if (*cp == '/')
            *name = cp + 1;
    while (blank(*cp))
        *cp++ = 0;
    *arg = *cp ? cp : nullptr;
    return 0;
}
