/* The DirSync cookies of the domain controller plug-in (dc_plugin.c): a CSN,
 * which goes into a search filter, so only its own characters pass:
 * letters, digits, '.', '#' and '+', fewer than DC_MAX_COOKIE of them. Plain
 * C, shared with the fuzz target of the client library. */
#ifndef DC_COOKIE_H
#define DC_COOKIE_H

#include <stddef.h>

#define DC_MAX_COOKIE 64

static inline int dc_cookie_ok(char const* text, size_t size)
{
    size_t i;
    if (size >= DC_MAX_COOKIE || (size > 0 && !text))
        return 0;
    for (i = 0; i < size; ++i) {
        char const c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '#' ||
              c == '+'))
            return 0;
    }
    return 1;
}

#endif
