#include "vtinstalllib/versions.h"

#include <cwctype>
#include <string>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "vtbase/registry_key.h"
#include "vtinstalllib/lib_trace.h"

namespace {

constexpr REGSAM kProductAccess = 0x2001F; // read, set value, create subkey

std::int32_t ParsePiece(std::wstring const& piece)
{
    std::size_t i = 0;
    while (i < piece.size() && std::iswspace(static_cast<wint_t>(piece[i])))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == L'-' || piece[i] == L'+'))
        negative = piece[i++] == L'-';
    long long value = 0;
    for (; i < piece.size() && piece[i] >= L'0' && piece[i] <= L'9'; ++i)
        if (value <= 0x80000000LL)
            value = value * 10 + (piece[i] - L'0');
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFLL)
        value = 0x7FFFFFFFLL;
    if (value < -0x80000000LL)
        value = -0x80000000LL;
    return static_cast<std::int32_t>(value);
}

std::wstring ReadProductValue(wchar_t const* keyName, wchar_t const* valueName, REGSAM access)
{
    VtBase::CRegistryKey key(3);
    std::wstring value;
    if (key.Open(keyName, false, access) == 0)
        key.GetString(valueName, value, L"");
    return value;
}

} // namespace

ModuleVersion::ModuleVersion(std::int32_t major_, std::int32_t minor_, std::int32_t build_, std::int32_t revision_)
    : major(major_), minor(minor_), build(build_), revision(revision_),
      text(std::to_wstring(major_) + L"." + std::to_wstring(minor_) + L"." + std::to_wstring(build_) + L"." +
           std::to_wstring(revision_))
{
}

ModuleVersion::ModuleVersion(std::wstring const& given)
{
    if (given.empty())
        return;
    std::wstring copy = given;
    if (copy.back() != L'.')
        copy.push_back(L'.');
    std::int32_t* const parts[] = {&major, &minor, &build, &revision};
    std::size_t stored = 0;
    for (std::size_t start = 0, dot; stored < 4 && (dot = copy.find(L'.', start)) != std::wstring::npos;
         start = dot + 1)
        *parts[stored++] = ParsePiece(copy.substr(start, dot - start));
    text = given.back() == L'.' ? given.substr(0, given.size() - 1) : given;
}

std::int64_t ModuleVersion::Packed() const
{
    auto const part = [](std::int32_t value) { return static_cast<std::uint64_t>(value) & 0xFFFF; };
    return static_cast<std::int64_t>(part(major) << 48 | part(minor) << 32 | part(build) << 16 | part(revision));
}

bool IsVersionSet(ModuleVersion const& version) { return version.Packed() != 0; }

ModuleVersion GetFileVersion(wchar_t const* path)
{
    ClibFuncTraceContext context(L"GetFileVersion", L"" __FILE__, __LINE__);
    DWORD handle = 0;
    DWORD const size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        context.Trace(VtBase::TraceWarning, L"GetFileVersionInfoSize error %d", static_cast<int>(GetLastError()));
        return {};
    }
    std::vector<unsigned char> data(size);
    void* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path, handle, size, data.data()) || !VerQueryValueW(data.data(), L"\\", &fixed, &length) ||
        length < sizeof(VS_FIXEDFILEINFO))
        return {};
    auto const* info = static_cast<VS_FIXEDFILEINFO const*>(fixed);
    ModuleVersion const version(static_cast<std::int32_t>(info->dwFileVersionMS >> 16),
                                static_cast<std::int32_t>(info->dwFileVersionMS & 0xFFFF),
                                static_cast<std::int32_t>(info->dwFileVersionLS >> 16),
                                static_cast<std::int32_t>(info->dwFileVersionLS & 0xFFFF));
    context.Trace(VtBase::TraceInformation, L"%s %d.%d.%d.%d", path, version.major, version.minor, version.build,
                  version.revision);
    return version;
}

// The agent program defines its own (tovrin/agent_version.cmake, from the
// same CMake value as its version information); every other program of the
// build gets this default.
extern "C" __attribute__((weak)) void VelixAgentVersion(std::int32_t parts[4])
{
    std::int32_t const value[4] = {VELIX_AGENT_VERSION_PARTS};
    for (int i = 0; i < 4; ++i)
        parts[i] = value[i];
}

ModuleVersion GetAgentVersion()
{
    std::int32_t parts[4] = {};
    VelixAgentVersion(parts);
    return ModuleVersion(parts[0], parts[1], parts[2], parts[3]);
}

ModuleVersion GetVtlVersion()
{
    ClibFuncTraceContext context(L"GetVtlVersion", L"" __FILE__, __LINE__);
    VtBase::CRegistryKey key(3);
    ModuleVersion version;
    if (LONG const status = key.Open(L"SOFTWARE\\dunmarrow\\VtInstall", false, kProductAccess)) {
        context.Trace(VtBase::TraceWarning, L"Read ver from registry failed: %d", static_cast<int>(status));
    } else {
        std::wstring text;
        key.GetString(L"version", text, L"");
        version = ModuleVersion(text);
    }
    context.Trace(VtBase::TraceInformation, L"%s", version.text.c_str());
    return version;
}

std::wstring GetInstallDir()
{
    return ReadProductValue(L"SOFTWARE\\dunmarrow\\VtInstall\\core", L"installdir", kProductAccess);
}

std::wstring GetLocalCacheFolder()
{
    return ReadProductValue(L"SOFTWARE\\Dunmarrow\\VtInstall", L"localcache", kProductAccess);
}

std::wstring GetProductLocale() { return ReadProductValue(L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", KEY_READ); }

std::wstring GetDefaultLocale() { return L"ru-RU"; }

std::wstring ToDecimalString(std::uint32_t value) { return std::to_wstring(static_cast<std::int32_t>(value)); }
