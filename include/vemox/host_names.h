// Host unit tests link kernel sources into ordinary host programs, beside
// the host's own C library. The kernel's definitions of C library names
// must not replace the host's there, so a host test build (VEMOX_HOST_TEST)
// gives them other names. Kernel headers that define or declare such names
// include this first; a test includes its host headers before any kernel
// header so that the renames do not reach them.
#pragma once

#ifdef VEMOX_HOST_TEST
#undef errno
#define errno vemox_errno
#define memcpy vemox_memcpy
#define memset vemox_memset
#define memmove vemox_memmove
#define memcmp vemox_memcmp
#define memchr vemox_memchr
#define bcopy vemox_bcopy
#define strlen vemox_strlen
#define strnlen vemox_strnlen
#define strcpy vemox_strcpy
#define strncpy vemox_strncpy
#define strcat vemox_strcat
#define strncat vemox_strncat
#define strcmp vemox_strcmp
#define strncmp vemox_strncmp
#define strchr vemox_strchr
#define strrchr vemox_strrchr
#define strstr vemox_strstr
#define strpbrk vemox_strpbrk
#define strspn vemox_strspn
#define strtok vemox_strtok
#define strnicmp vemox_strnicmp
#define sprintf vemox_sprintf
#define vsprintf vemox_vsprintf
#define snprintf vemox_snprintf
#define vsnprintf vemox_vsnprintf
#define isalnum vemox_isalnum
#define isalpha vemox_isalpha
#define iscntrl vemox_iscntrl
#define isdigit vemox_isdigit
#define isgraph vemox_isgraph
#define islower vemox_islower
#define isprint vemox_isprint
#define ispunct vemox_ispunct
#define isspace vemox_isspace
#define isupper vemox_isupper
#define isxdigit vemox_isxdigit
#define isascii vemox_isascii
#define toascii vemox_toascii
#define tolower vemox_tolower
#define toupper vemox_toupper
#define __udivdi3 vemox___udivdi3
#define __umoddi3 vemox___umoddi3
#define __divdi3 vemox___divdi3
#define __moddi3 vemox___moddi3
#define __udivmoddi4 vemox___udivmoddi4
#endif
