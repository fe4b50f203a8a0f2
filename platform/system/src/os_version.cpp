#include "platform/os_version.h"

#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace platform {

namespace {

constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Velix\\Platform\\Version";

std::optional<DWORD> ReadDword(HKEY key, wchar_t const* name)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::wstring> ReadText(HKEY key, wchar_t const* name)
{
    DWORD type = 0;
    BYTE data[512];
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS || type != REG_SZ) {
        return std::nullopt;
    }
    std::wstring text = FromUtf16LeBytes(data, size);
    if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

LONG WriteDword(HKEY key, wchar_t const* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
}

} // namespace

WindowsVersion ReportedWindowsVersion()
{
    WindowsVersion version;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return version;
    }
    version.major = ReadDword(key, L"MajorVersion").value_or(version.major);
    version.minor = ReadDword(key, L"MinorVersion").value_or(version.minor);
    version.build = ReadDword(key, L"BuildNumber").value_or(version.build);
    version.servicePackMajor = static_cast<WORD>(ReadDword(key, L"ServicePackMajor").value_or(0));
    version.servicePackMinor = static_cast<WORD>(ReadDword(key, L"ServicePackMinor").value_or(0));
    version.productType = static_cast<BYTE>(ReadDword(key, L"ProductType").value_or(VER_NT_SERVER));
    version.suiteMask = static_cast<WORD>(ReadDword(key, L"SuiteMask").value_or(0));
    version.csdVersion = ReadText(key, L"CSDVersion").value_or(L"");
    RegCloseKey(key);
    return version;
}

LONG SetReportedWindowsVersion(WindowsVersion const& version)
{
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<std::uint8_t> text = ToUtf16LeBytes(version.csdVersion);
    text.push_back(0);
    text.push_back(0);
    for (LONG const s : {WriteDword(key, L"MajorVersion", version.major),
                         WriteDword(key, L"MinorVersion", version.minor),
                         WriteDword(key, L"BuildNumber", version.build),
                         WriteDword(key, L"ServicePackMajor", version.servicePackMajor),
                         WriteDword(key, L"ServicePackMinor", version.servicePackMinor),
                         WriteDword(key, L"ProductType", version.productType),
                         WriteDword(key, L"SuiteMask", version.suiteMask),
                         RegSetValueExW(key, L"CSDVersion", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size()))}) {
        if (status == ERROR_SUCCESS) {
            status = s;
        }
    }
    RegCloseKey(key);
    return status;
}

LONG ResetReportedWindowsVersion()
{
    LONG const status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVersionKey);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace platform

namespace {

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);

bool Fill(OSVERSIONINFOW* information)
{
    if (information == nullptr || (information->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                                   information->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        return false;
    }
    platform::WindowsVersion const v = platform::ReportedWindowsVersion();
    information->dwMajorVersion = v.major;
    information->dwMinorVersion = v.minor;
    information->dwBuildNumber = v.build;
    information->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(information->szCSDVersion, 0, sizeof information->szCSDVersion);
    std::size_t const n = std::min<std::size_t>(v.csdVersion.size(), 127);
    std::memcpy(information->szCSDVersion, v.csdVersion.data(), n * sizeof(wchar_t));
    if (information->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(information);
        ex->wServicePackMajor = v.servicePackMajor;
        ex->wServicePackMinor = v.servicePackMinor;
        ex->wSuiteMask = v.suiteMask;
        ex->wProductType = v.productType;
        ex->wReserved = 0;
    }
    return true;
}

int BitIndex(DWORD bit)
{
    int index = 0;
    while (bit > 1) {
        bit >>= 1;
        ++index;
    }
    return index;
}

BYTE ConditionOf(ULONGLONG mask, DWORD bit) { return static_cast<BYTE>((mask >> (BitIndex(bit) * 3)) & 7); }

bool Holds(BYTE condition, int comparison)
{
    switch (condition) {
    case VER_EQUAL:
        return comparison == 0;
    case VER_GREATER:
        return comparison > 0;
    case VER_GREATER_EQUAL:
        return comparison >= 0;
    case VER_LESS:
        return comparison < 0;
    case VER_LESS_EQUAL:
        return comparison <= 0;
    default:
        return false;
    }
}

int Compare(ULONGLONG a, ULONGLONG b) { return a < b ? -1 : a > b ? 1 : 0; }

} // namespace

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* information)
{
    return Fill(information) ? kStatusSuccess : kStatusInvalidParameter;
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition)
{
    for (DWORD bit = VER_MINORVERSION; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if (typeMask & bit) {
            int const shift = BitIndex(bit) * 3;
            conditionMask = (conditionMask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition & 7u} << shift);
        }
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* information, DWORD typeMask, ULONGLONG conditionMask)
{
    if (information == nullptr || typeMask == 0 || conditionMask == 0 ||
        (typeMask & ~(VER_PRODUCT_TYPE * 2 - 1)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    platform::WindowsVersion const v = platform::ReportedWindowsVersion();
    bool ok = true;

    // Major, minor and service-pack numbers as one number, most significant first.
    struct Part {
        DWORD bit;
        ULONGLONG reported;
        ULONGLONG wanted;
    };
    Part const parts[] = {
        {VER_MAJORVERSION, v.major, information->dwMajorVersion},
        {VER_MINORVERSION, v.minor, information->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, v.servicePackMajor, information->wServicePackMajor},
        {VER_SERVICEPACKMINOR, v.servicePackMinor, information->wServicePackMinor},
    };
    BYTE condition = 0;
    int comparison = 0;
    for (Part const& part : parts) {
        if ((typeMask & part.bit) == 0) {
            continue;
        }
        if (condition == 0) {
            condition = ConditionOf(conditionMask, part.bit);
        }
        if (comparison == 0) {
            comparison = Compare(part.reported, part.wanted);
        }
    }
    if (condition != 0) {
        ok = ok && Holds(condition, comparison);
    }
    if (typeMask & VER_BUILDNUMBER) {
        ok = ok && Holds(ConditionOf(conditionMask, VER_BUILDNUMBER), Compare(v.build, information->dwBuildNumber));
    }
    if (typeMask & VER_PLATFORMID) {
        ok = ok && Holds(ConditionOf(conditionMask, VER_PLATFORMID),
                         Compare(VER_PLATFORM_WIN32_NT, information->dwPlatformId));
    }
    if (typeMask & VER_PRODUCT_TYPE) {
        ok = ok && Holds(ConditionOf(conditionMask, VER_PRODUCT_TYPE),
                         Compare(v.productType, information->wProductType));
    }
    if (typeMask & VER_SUITENAME) {
        BYTE const how = ConditionOf(conditionMask, VER_SUITENAME);
        WORD const wanted = information->wSuiteMask;
        ok = ok && (how == VER_OR ? (v.suiteMask & wanted) != 0 : (v.suiteMask & wanted) == wanted);
    }
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
