// Error pointers: -1..-1000 cast to a pointer are errors.
#pragma once

template <class T>
static inline T* ERR_PTR(long err)
{
    return reinterpret_cast<T*>(err);
}
static inline long PTR_ERR(const void* p) { return reinterpret_cast<long>(p); }
static inline bool IS_ERR(const void* p) { return reinterpret_cast<unsigned long>(p) > static_cast<unsigned long>(-1000L); }
