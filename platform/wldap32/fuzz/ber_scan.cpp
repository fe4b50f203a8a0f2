// Arbitrary bytes as a control value read with ber_scanf: the DirSync
// response's "{iiO}", and the element walkers the readers use; a DirSync
// request's cookie, as the slapd plug-in checks it before a filter holds it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../slapd/dc_cookie.h"
#include "platform/winldap.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    berval in{static_cast<ULONG>(size), const_cast<char*>(reinterpret_cast<char const*>(data))};
    char const* const formats[] = {"{iiO}", "{ia}", "{x}t", "[eb]n"};
    for (char const* format : formats) {
        BerElement* ber = ber_init(&in);
        if (!ber)
            continue;
        INT a = 0;
        INT b = 0;
        berval* cookie = nullptr;
        char* text = nullptr;
        ULONG tag = 0;
        ULONG rc = LBER_ERROR;
        if (format[1] == 'i' && format[2] == 'i')
            rc = ber_scanf(ber, format, &a, &b, &cookie);
        else if (format[2] == 'a')
            rc = ber_scanf(ber, format, &a, &text);
        else if (format[1] == 'x')
            rc = ber_scanf(ber, format, &tag);
        else
            rc = ber_scanf(ber, format, &a, &b);
        if (rc != LBER_ERROR && cookie && cookie->bv_len > size)
            __builtin_trap();
        if (rc != LBER_ERROR && cookie && dc_cookie_ok(cookie->bv_val, cookie->bv_len)) {
            // What passes may stand in a filter value as it is.
            for (ULONG i = 0; i < cookie->bv_len; ++i) {
                if (std::strchr("()*\\", cookie->bv_val[i]) != nullptr || cookie->bv_val[i] == 0)
                    __builtin_trap();
            }
        }
        ber_bvfree(cookie);
        ldap_memfree(text);
        ber_free(ber, 1);
    }
    return 0;
}
