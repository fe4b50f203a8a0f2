// Generated passwords.

#include <cstring>
#include <numeric>
#include <vector>

#include "library.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/secure_zero.h"

namespace corbisk {

namespace {

constexpr wchar_t kPasswordLower[] = L"abcdefghijklmnopqrstuvwxyz";
constexpr wchar_t kPasswordUpper[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr wchar_t kPasswordDigits[] = L"0123456789";
constexpr wchar_t kPasswordSymbols[] = L"`~!@#$%^&*()_+=-[{]}\\|;:'\"<,>.?/";
// lower, upper, digits, symbols: 94 characters.
constexpr wchar_t kPasswordAll[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                   L"`~!@#$%^&*()_+=-[{]}\\|;:'\"<,>.?/";
// The draws below use 94 and 32 as plain numbers, so a changed alphabet stops the build here
// instead of giving an index past its end. The minus 1 drops the terminating zero.
static_assert(sizeof kPasswordAll / sizeof(wchar_t) - 1 == 94);
static_assert(sizeof kPasswordSymbols / sizeof(wchar_t) - 1 == 32);

// A failed draw raises instead of returning the initial 0, so a password is not built from a
// constant. The name passed in is that of the calling routine, for the error report.
std::uint32_t PasswordRandom(wchar_t const* name)
{
    std::uint32_t r = 0;
    if (de_random(0, reinterpret_cast<unsigned char*>(&r), sizeof r) != DE_OK)
        Raise(ERROR_INTERNAL_ERROR, kUnitCrypto, __LINE__, name);
    return r;
}

} // namespace

} // namespace corbisk

// Writes exactly length characters and no terminating zero. Every place is first drawn from the
// full alphabet, then one distinct random place per requested class is overwritten, which
// guarantees that class.
extern "C" std::uint32_t VtftGeneratePassword(std::uint32_t length, std::uint32_t flags, wchar_t* out)
{
    wchar_t const* const name = L"VtftGeneratePassword";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (length == 0 || out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        struct Class {
            std::uint32_t flag;
            wchar_t const* alphabet;
            std::uint32_t size;
        } const classes[] = {
            {VTFT_PWD_DIGITS, corbisk::kPasswordDigits, 10},
            {VTFT_PWD_LOWER, corbisk::kPasswordLower, 26},
            {VTFT_PWD_UPPER, corbisk::kPasswordUpper, 26},
            {VTFT_PWD_SYMBOLS, corbisk::kPasswordSymbols, 32},
        };
        // Each requested class needs a place of its own: four classes fit a length of 4, and a
        // length of 3 is refused.
        std::uint32_t forced = 0;
        for (Class const& c : classes)
            forced += (flags & c.flag) != 0 ? 1 : 0;
        if (length < forced)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitCrypto, __LINE__, name);
        // Made apart and written out whole, so that a failure leaves out untouched.
        std::vector<wchar_t> made(length);
        for (std::uint32_t i = 0; i < length; ++i)
            made[i] = corbisk::kPasswordAll[corbisk::PasswordRandom(name) % 94];
        if (forced > 0) {
            std::vector<std::uint32_t> indices(length);
            std::iota(indices.begin(), indices.end(), 0u);
            // Shuffles the positions from the top down, so the leading entries are distinct random
            // places.
            for (std::uint32_t i = length - 1; i > 0; --i) {
                // Uniform in 0..i: draws from the uneven top of the range are thrown back.
                std::uint64_t const span = static_cast<std::uint64_t>(i) + 1;
                // For span 10 the limit is 4294967290, so the six draws from there up are
                // repeated. A power of two gives 2^32 itself, which needs 64 bits.
                std::uint64_t const limit = (0x100000000ull / span) * span;
                std::uint64_t r = 0;
                do {
                    r = corbisk::PasswordRandom(name);
                } while (r >= limit);
                std::swap(indices[i], indices[static_cast<std::uint32_t>(r % span)]);
            }
            std::size_t next = 0;
            for (Class const& c : classes) {
                if ((flags & c.flag) != 0)
                    made[indices[next++]] = c.alphabet[corbisk::PasswordRandom(name) % c.size];
            }
        }
        std::memcpy(out, made.data(), length * sizeof(wchar_t));
        // Cleared after the copy out and before the vector gives its memory back, so the password
        // does not linger in the heap.
        SecureZeroMemory(made.data(), made.size() * sizeof(wchar_t));
        return 0;
    });
}
