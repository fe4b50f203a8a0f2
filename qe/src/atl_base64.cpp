#include "atl_base64.h"

#include <climits>
#include <cstdint>

#include "qe/atl_exception.h"

namespace qe::atl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineCharacters = 76;

int ValueOf(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Writes the first count characters of the group of up to three bytes.
char* PutGroup(char* out, std::uint32_t bits, int count)
{
    for (int k = 0; k < count; ++k)
        *out++ = kAlphabet[(bits >> (18 - 6 * k)) & 63];
    return out;
}

} // namespace

int Base64EncodeGetRequiredLength(int srcLength)
{
    long long const fourfold = static_cast<long long>(srcLength) * 4;
    if (fourfold > INT_MAX)
        ATL::AtlThrow(E_FAIL);
    int length = static_cast<int>(fourfold) / 3 + srcLength % 3;
    int const lines = length / kLineCharacters + 1;
    int const onLastLine = length % kLineCharacters;
    if (onLastLine != 0 && onLastLine % 4 != 0)
        length += 4 - onLastLine % 4;
    return length + 2 * lines;
}

BOOL Base64Encode(BYTE const* src, int srcLength, char* dest, int* destLength)
{
    if (!src || !dest || !destLength || srcLength < 0)
        return FALSE;
    if (*destLength < Base64EncodeGetRequiredLength(srcLength))
        return FALSE;
    char* out = dest;
    int const wholeGroups = srcLength / 3;
    int onLine = 0;
    for (int g = 0; g < wholeGroups; ++g, src += 3) {
        out = PutGroup(out, (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2], 4);
        onLine += 4;
        // A full line of whole groups always ends with CR LF, the last one too.
        if (onLine == kLineCharacters) {
            *out++ = '\r';
            *out++ = '\n';
            onLine = 0;
        }
    }
    int const rest = srcLength % 3;
    if (rest != 0) {
        std::uint32_t bits = std::uint32_t{src[0]} << 16;
        if (rest == 2)
            bits |= std::uint32_t{src[1]} << 8;
        out = PutGroup(out, bits, rest + 1);
        for (int k = rest + 1; k < 4; ++k)
            *out++ = '=';
    }
    *destLength = static_cast<int>(out - dest);
    return TRUE;
}

BOOL Base64Decode(char const* src, int srcLength, BYTE* dest, int* destLength)
{
    if (!src || !destLength)
        return FALSE;
    int const capacity = *destLength;
    bool overflow = dest == nullptr;
    int written = 0;
    int index = 0;
    bool ended = false;
    while (!ended && index < srcLength) {
        std::uint32_t bits = 0;
        int taken = 0;
        while (taken < 4 && index < srcLength) {
            auto const c = static_cast<unsigned char>(src[index]);
            if (c == 0) {
                ended = true;
                break;
            }
            ++index;
            int const value = ValueOf(c);
            if (value < 0)
                continue;
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
            ++taken;
        }
        int const bytes = taken * 6 / 8;
        bits <<= 24 - taken * 6;
        // The whole group is written or none of it; the count goes on regardless.
        if (!overflow && written + bytes > capacity)
            overflow = true;
        for (int k = 0; k < bytes; ++k) {
            if (!overflow)
                dest[written] = static_cast<BYTE>(bits >> (16 - 8 * k));
            ++written;
        }
    }
    *destLength = written;
    return overflow ? FALSE : TRUE;
}

} // namespace qe::atl
