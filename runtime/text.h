// Bounded copies into fixed-size text fields. Every copy into a fixed field
// goes through here, so the rule for over-long text lives in one place: the
// text is cut at capacity - 1 and the field is always NUL-terminated.
#pragma once

#include <cstddef>
#include <cstring>

// Copies src into dst[cap]; returns true when the whole text fitted.
inline bool copy_text(char *dst, size_t cap, const char *src)
{
    if (cap == 0)
        return false;
    if (!src)
        src = "";
    size_t n = strnlen(src, cap);
    bool fits = n < cap;
    if (!fits)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return fits;
}

template <size_t N>
inline bool copy_text(char (&dst)[N], const char *src)
{
    return copy_text(dst, N, src);
}

// Copies at most len bytes of src (which need not be NUL-terminated).
inline bool copy_text_n(char *dst, size_t cap, const char *src, size_t len)
{
    if (cap == 0)
        return false;
    bool fits = len < cap;
    if (!fits)
        len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return fits;
}

template <size_t N>
inline bool copy_text_n(char (&dst)[N], const char *src, size_t len)
{
    return copy_text_n(dst, N, src, len);
}
