// Sorting an array of strings.
#include "sort.h"
#include "vemox.h"

namespace {

void merge_sort(char** v, char** tmp, int n, int (*cmp)(const char*, const char*))
{
    if (n < 2)
        return;
    int half = n / 2;
    merge_sort(v, tmp, half, cmp);
    merge_sort(v + half, tmp, n - half, cmp);
    int i = 0, j = half, k = 0;
    while (i < half && j < n)
        tmp[k++] = cmp(v[j], v[i]) < 0 ? v[j++] : v[i++];
    while (i < half)
        tmp[k++] = v[i++];
    while (j < n)
        tmp[k++] = v[j++];
    memcpy(v, tmp, sizeof(char*) * size_t(n));
}

}  // namespace

bool sort_strings(char** v, int n, int (*cmp)(const char* a, const char* b))
{
    if (n < 2)
        return true;
    char** tmp = static_cast<char**>(malloc(sizeof(char*) * size_t(n)));
    if (!tmp)
        return false;
    merge_sort(v, tmp, n, cmp);
    free(tmp);
    return true;
}
