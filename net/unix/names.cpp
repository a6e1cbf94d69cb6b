// Unix-domain names: file-system paths, abstract names and their hash.
#include <vemox/af_unix.h>
#include <vemox/string.h>
#include <asm/checksum.h>
#include <uapi/errno.h>

unsigned unix_hash_name(const sockaddr_un* sunaddr, int len)
{
    unsigned hash = csum_partial(sunaddr, len, 0);
    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash ^= hash >> 4;
    return hash;
}

int unix_mkname(sockaddr_un* sunaddr, int len, unsigned* hashp)
{
    if (len <= (int)sizeof(short) || len > (int)sizeof(sockaddr_un))
        return -EINVAL;
    if (!sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    if (sunaddr->sun_path[0]) {
        // The path ends within the given bytes. The address is a kernel
        // copy with room past the largest name (MAX_SOCK_ADDR bytes).
        reinterpret_cast<char*>(sunaddr)[len] = 0;
        return strlen(sunaddr->sun_path) + 1 + sizeof(short);
    }
    *hashp = unix_hash_name(sunaddr, len);
    return len;
}
