// BER elements, and the texts and blocks the other calls hand out.
#include <cstdarg>
#include <cstring>
#include <vector>

#include "openldap_bridge.h"
#include "platform/winldap.h"
#include "wldap_common.h"
#include "platform/utf8_encode.h"

namespace wldap_detail {

namespace {
// Per thread, so a failing call on one thread does not change what LdapGetLastError returns on
// another.
thread_local ULONG t_lastError = 0;
} // namespace

// Hands the code back so that a caller can record and return it in one statement. ld may be null,
// as in ber_alloc_t, which has no session; then only the thread's value is set.
ULONG Fail(LDAP* ld, ULONG code)
{
    t_lastError = code;
    if (ld)
        ld->ld_errno = code;
    return code;
}

std::string ToUtf8(std::wstring_view text) { return platform::Utf8Of(text); }

std::string ToUtf8(wchar_t const* text) { return text ? ToUtf8(std::wstring_view(text)) : std::string(); }

// Malformed sequences become U+FFFD, one for each byte that starts none.
std::wstring FromUtf8(std::string_view text)
{
    // Each round takes at least one byte and appends one character, so the input's size is enough
    // to reserve.
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto const b = static_cast<unsigned char>(text[i]);
        int extra = 0;
        std::uint32_t c = 0;
        // min is the smallest code point that needs this sequence length; a smaller result is an
        // overlong form and is refused below. C0 80 would decode to 0, under 0x80, and comes out
        // as two U+FFFD, one per byte.
        std::uint32_t min = 0;
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            c = b & 0x1F;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            c = b & 0x0F;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            c = b & 0x07;
            min = 0x10000;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        // Checked before the loop reads ahead: with E2 82 at the end of the text, 0 + 2 < 2 fails
        // and no byte past the end is touched.
        bool ok = i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            auto const n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xC0) != 0x80)
                ok = false;
            else
                c = (c << 6) | (n & 0x3F);
        }
        if (!ok || c < min || c > 0x10FFFF) {
            out.push_back(L'\xFFFD');
            // Skips the lead byte only, so that a good character after it survives: C3 41 gives
            // U+FFFD and then 'A'.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// The caller owns the block and releases it with delete[]. The length comes from the view, so
// zeros inside the text are copied too.
wchar_t* DupWide(std::wstring_view text)
{
    auto* out = new wchar_t[text.size() + 1];
    std::wmemcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return out;
}

char* DupNarrow(std::string_view text)
{
    auto* out = new char[text.size() + 1];
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return out;
}

// Two allocations, the struct and its data, which ber_bvfree releases together. The data has a
// terminating zero that bv_len does not count.
berval* NewBerval(std::string_view bytes)
{
    auto* out = new berval{static_cast<ULONG>(bytes.size()), DupNarrow(bytes)};
    return out;
}

} // namespace wldap_detail

namespace {

void* BerHandle(BerElement* ber) { return static_cast<void*>(ber); }

} // namespace

ULONG LdapGetLastError() { return wldap_detail::t_lastError; }

BerElement* ber_alloc_t(INT options)
{
    if ((options & LBER_USE_DER) == 0) {
        // Only the distinguished encoding is made here, as the callers ask.
        wldap_detail::Fail(nullptr, LDAP_PARAM_ERROR);
        return nullptr;
    }
    return static_cast<BerElement*>(wldap_bridge::BerAllocDer());
}

BerElement* ber_init(berval* bv)
{
    // A null buffer passes only with length 0. The refusal leaves the thread's last error as it
    // was.
    if (!bv || (!bv->bv_val && bv->bv_len))
        return nullptr;
    return static_cast<BerElement*>(wldap_bridge::BerInit(bv->bv_val, bv->bv_len));
}

INT ber_printf(BerElement* ber, char const* fmt, ...)
{
    if (!ber || !fmt)
        return -1;
    va_list args;
    va_start(args, fmt);
    int rc = 0;
    // A tag set by 't' holds for the next element only: in "tii" the first integer gets it and the
    // second is put with 0. The 't' case uses continue to get past the reset at the loop's end.
    unsigned long tag = 0;
    for (char const* p = fmt; *p && rc == 0; ++p) {
        switch (*p) {
        case 't':
            tag = va_arg(args, ULONG);
            continue;
        case '{':
        case '}':
        case '[':
        case ']':
        case 'n':
            rc = wldap_bridge::BerPut(BerHandle(ber), *p, 0, nullptr, 0, tag);
            break;
        case 'i':
        case 'e':
        case 'b':
            rc = wldap_bridge::BerPut(BerHandle(ber), *p, va_arg(args, INT), nullptr, 0, tag);
            break;
        case 'o': {
            char const* data = va_arg(args, char const*);
            ULONG const size = va_arg(args, ULONG);
            // Null data counts as an empty string when the size is 0 and as an error otherwise.
            rc = data || size == 0 ? wldap_bridge::BerPut(BerHandle(ber), 'o', 0, data, size, tag) : -1;
            break;
        }
        case 's': {
            char const* data = va_arg(args, char const*);
            rc = data ? wldap_bridge::BerPut(BerHandle(ber), 'o', 0, data, std::strlen(data), tag) : -1;
            break;
        }
        case 'O': {
            berval const* v = va_arg(args, berval const*);
            rc = v && (v->bv_val || v->bv_len == 0)
                     ? wldap_bridge::BerPut(BerHandle(ber), 'o', 0, v->bv_val, v->bv_len, tag)
                     : -1;
            break;
        }
        default:
            // The type of an unknown letter's argument is not known, so the arguments after it
            // could not be read correctly; the loop stops here.
            rc = -1;
            break;
        }
        tag = 0;
    }
    va_end(args);
    return rc;
}

ULONG ber_scanf(BerElement* ber, char const* fmt, ...)
{
    if (!ber || !fmt)
        return LBER_ERROR;
    // Everything is read first and handed out only when the whole format
    // matched, so that a failure leaves no output changed and nothing to free.
    struct Item {
        char letter;
        long long number;
        std::string text;
    };
    std::vector<Item> items;
    for (char const* p = fmt; *p; ++p) {
        Item item{*p, 0, {}};
        if (std::strchr("{}[]iebnxaOt", *p) == nullptr)
            return LBER_ERROR;
        if (!wldap_bridge::BerGet(BerHandle(ber), *p, item.number, item.text))
            return LBER_ERROR;
        items.push_back(std::move(item));
    }
    // The second pass takes an argument only for letters that store something: "{iO}" makes four
    // items but uses two pointers, an INT* and a berval**.
    va_list args;
    va_start(args, fmt);
    for (Item const& item : items) {
        switch (item.letter) {
        case 'i':
        case 'e':
        case 'b':
            *va_arg(args, INT*) = static_cast<INT>(item.number);
            break;
        case 't':
            *va_arg(args, ULONG*) = static_cast<ULONG>(item.number);
            break;
        // The caller frees this with ldap_memfree. No length goes with it, so data that may
        // contain zero bytes needs 'O', whose result goes to ber_bvfree.
        case 'a':
            *va_arg(args, char**) = wldap_detail::DupNarrow(item.text);
            break;
        case 'O':
            *va_arg(args, berval**) = wldap_detail::NewBerval(item.text);
            break;
        default:
            break;
        }
    }
    va_end(args);
    return 0;
}

// The result is a copy that the caller frees with ber_bvfree; the element still needs its own
// ber_free. On failure *bv is left unchanged.
INT ber_flatten(BerElement* ber, PBERVAL* bv)
{
    if (!ber || !bv)
        return -1;
    std::string flat;
    if (wldap_bridge::BerFlatten(BerHandle(ber), flat) != 0)
        return -1;
    *bv = wldap_detail::NewBerval(flat);
    return 0;
}

void ber_free(BerElement* ber, INT freeBuffer)
{
    if (ber)
        wldap_bridge::BerFree(BerHandle(ber), freeBuffer != 0);
}

// Both parts are released with C++ delete, so it fits only blocks made the way NewBerval makes
// them, not a berval on the stack or one with a malloc buffer.
void ber_bvfree(berval* bv)
{
    if (!bv)
        return;
    delete[] bv->bv_val;
    delete bv;
}

berval* ber_bvdup(berval* bv)
{
    if (!bv)
        return nullptr;
    // With null data the length is taken as 0 whatever bv_len says, and the copy still gets a
    // non-null, zero-terminated buffer.
    return wldap_detail::NewBerval(std::string_view(bv->bv_val ? bv->bv_val : "", bv->bv_val ? bv->bv_len : 0));
}

// Matches the new[] in DupNarrow; null is allowed, since delete[] ignores it.
void ldap_memfree(char* block) { delete[] block; }
