// Configuration ids in their decorated form and the recovery file names.

#include <cstring>
#include <cwctype>
#include <mutex>
#include <string>
#include <unordered_map>

#include "library.h"
#include "platform/crt_multibyte.h"
#include "platform/disk_crypto.h"
#include "platform/errors.h"

namespace corbisk {

namespace {

constexpr char kDecorationTemplate[] = "XXX-XXXXX-XXXXX";
constexpr std::uint32_t kDecoratedLength = 15;

// The digit values of the id alphabet, built once on first use.
std::unordered_map<wchar_t, std::uint32_t> const& DecorationDigits()
{
    static std::once_flag once;
    static std::unordered_map<wchar_t, std::uint32_t>* table = nullptr;
    std::call_once(once, [] {
        static std::unordered_map<wchar_t, std::uint32_t> made;
        wchar_t const alphabet[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUV";
        for (std::uint32_t i = 0; i < 32; ++i)
            made.emplace(alphabet[i], i);
        table = &made;
    });
    return *table;
}

} // namespace

} // namespace corbisk

extern "C" std::uint32_t VtftDecoratedCfgId(std::uint64_t const* id, wchar_t* out, std::uint32_t* size)
{
    wchar_t const* const name = L"VtftDecoratedCfgId";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (id == nullptr || out == nullptr || size == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitDecoration, __LINE__, name);
        std::uint32_t const capacity = corbisk::ReadValue(size, name);
        if (capacity < corbisk::kDecoratedLength + 1) {
            *size = corbisk::kDecoratedLength + 1;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::uint64_t const value = corbisk::ReadValue(id, name);
        char narrow[corbisk::kDecoratedLength + 1] = {};
        std::int32_t const result =
            VtDE_util_ULONGLONG_to_base32(&value, corbisk::kDecorationTemplate, narrow, sizeof narrow);
        if (result < 0) {
            corbisk::Trace().Trace(corbisk::kLevel, "VtftDecoratedCfgId Error: VtDE_util_ULONGLONG_to_base32: 0x%llx\n",
                                   static_cast<unsigned long long>(static_cast<std::uint32_t>(result)));
            return ERROR_INTERNAL_ERROR;
        }
        wchar_t wide[corbisk::kDecoratedLength + 1] = {};
        if (platform::CrtMbsToWcs(wide, narrow, corbisk::kDecoratedLength + 1) != corbisk::kDecoratedLength)
            return ERROR_INTERNAL_ERROR;
        std::memcpy(out, wide, corbisk::kDecoratedLength * sizeof(wchar_t));
        out[corbisk::kDecoratedLength] = L'\0';
        *size = corbisk::kDecoratedLength + 1;
        return 0;
    });
}

extern "C" std::uint32_t VtftCfgIdFromString(wchar_t const* text, std::uint64_t* id)
{
    wchar_t const* const name = L"VtftCfgIdFromString";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (text == nullptr || id == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitDecoration, __LINE__, name);
        corbisk::SecretText copy;
        corbisk::ReadText(text, copy, name);
        auto const& digits = corbisk::DecorationDigits();
        std::uint64_t value = 0;
        for (wchar_t const* at = copy.Text(); *at != L'\0'; ++at) {
            // Only ASCII letters fold: the alphabet has no others.
            wchar_t const unit = *at >= L'a' && *at <= L'z' ? static_cast<wchar_t>(*at - L'a' + L'A') : *at;
            if (unit == L'-')
                continue;
            auto const found = digits.find(unit);
            if (found == digits.end())
                corbisk::Raise(ERROR_INVALID_DATA, corbisk::kUnitDecoration, __LINE__, name);
            value = (value << 5) | found->second;
        }
        *id = value;
        return 0;
    });
}

extern "C" std::uint32_t VtftRecoveryFileName(VtftBlob const* configuration, std::uint8_t kind, wchar_t* out,
                                              std::uint64_t* size)
{
    wchar_t const* const name = L"VtftRecoveryFileName";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        if (configuration == nullptr || out == nullptr || size == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitDecoration, __LINE__, name);
        std::uint64_t id = 0;
        std::uint32_t code = VtftConfigGetCurrentCfgId(configuration, &id);
        if (code != 0)
            corbisk::Raise(code, corbisk::kUnitDecoration, __LINE__, name);
        wchar_t decorated[32] = {};
        std::uint32_t decoratedSize = 32;
        code = VtftDecoratedCfgId(&id, decorated, &decoratedSize);
        if (code != 0)
            corbisk::Raise(code, corbisk::kUnitDecoration, __LINE__, name);
        std::wstring const fileName = (kind != 0 ? std::wstring(L"RecoveryCode_") : std::wstring(L"RecoveryFile_")) +
                                      decorated + (kind != 0 ? L".txt" : L".deri");
        std::uint64_t const needed = fileName.size() + 1;
        std::uint64_t const capacity = corbisk::ReadValue(size, name);
        *size = needed;
        if (capacity < needed)
            return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(out, fileName.c_str(), needed * sizeof(wchar_t));
        return 0;
    });
}
