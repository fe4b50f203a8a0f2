#include "vtinstalllib/install_trace.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/file_security.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "vtbase/paths.h"
#include "vtinstalllib/fs_utils.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/marker_events.h"

namespace VtInstallLib {

VtBase::CVtTrace& Trace()
{
    static VtBase::CVtTrace trace(L"VtInstallLib");
    return trace;
}

} // namespace VtInstallLib

namespace {

constexpr wchar_t kDriverKey[] = L"SYSTEM\\CurrentControlSet\\Services\\vtcc0\\Trace";
constexpr wchar_t kDebugPrintFilter[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Debug Print Filter";

class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    LONG Open(HKEY parent, std::wstring const& path, REGSAM access)
    {
        return RegOpenKeyExW(parent, path.c_str(), 0, access, &m_key);
    }
    LONG Create(HKEY parent, std::wstring const& path, REGSAM access)
    {
        return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, access, nullptr, &m_key, nullptr);
    }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

std::wstring KeyPath(wchar_t const* component)
{
    std::wstring path = kTraceRootKey;
    if (component)
        path += std::wstring(L"\\") + component;
    return path;
}

LONG ReadDword(HKEY key, wchar_t const* name, DWORD& value)
{
    DWORD type = 0;
    DWORD size = sizeof value;
    DWORD data = 0;
    LONG const status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (status == 0 && type == REG_DWORD && size == sizeof data)
        value = data;
    return status == 0 && type == REG_DWORD ? 0 : ERROR_FILE_NOT_FOUND;
}

// Up to 520 bytes of a string value (UTF-16) into a field of 260 characters.
void ReadText(HKEY key, wchar_t const* name, wchar_t (&field)[260])
{
    field[0] = L'\0';
    DWORD type = 0;
    std::vector<std::uint8_t> buffer(520);
    DWORD size = 520;
    if (RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size) != 0 ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return;
    std::wstring text = platform::FromUtf16LeBytes(buffer.data(), size & ~1u);
    if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos)
        text.resize(end);
    std::size_t const n = std::min<std::size_t>(text.size(), 259);
    text.copy(field, n);
    field[n] = L'\0';
}

LONG WriteDword(HKEY key, wchar_t const* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
}

LONG WriteText(HKEY key, wchar_t const* name, std::wstring const& text)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

std::wstring ExpandTracePath(std::wstring const& text)
{
    if (text.empty() || text[0] != L'%')
        return text;
    std::vector<wchar_t> buffer(520);
    if (!ExpandEnvironmentStringsForUserW(nullptr, text.c_str(), buffer.data(), 520))
        return text;
    return buffer.data();
}

std::wstring WithoutTrailingBackslashes(std::wstring text)
{
    while (text.size() > 3 && text.back() == L'\\')
        text.pop_back();
    return text;
}

bool SameNoCase(std::wstring const& a, std::wstring const& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// The logs folder or a folder inside it.
bool IsInLogsFolder(std::wstring const& folder)
{
    std::wstring const logs = WithoutTrailingBackslashes(GetLogsFolder());
    std::wstring const path = WithoutTrailingBackslashes(folder);
    if (SameNoCase(path, logs))
        return true;
    return path.size() > logs.size() && path[logs.size()] == L'\\' && SameNoCase(path.substr(0, logs.size()), logs);
}

constexpr DWORD kFullControl = 0x1F01FF;
constexpr DWORD kReadExecute = 0x1200A9; // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
constexpr DWORD kRead = 0x120089;        // FILE_GENERIC_READ
constexpr BYTE kInherited = 0x3;         // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE

// Write for LocalSystem and Administrators only; everyone else, application
// containers included, may read (and list or run, in a folder).
std::vector<unsigned char> LogDescriptor(bool folder)
{
    DWORD const others = folder ? kReadExecute : kRead;
    return BuildSecurityDescriptor({MakeSid(5, {18}), MakeSid(5, {32, 544}), MakeSid(1, {0}), MakeSid(15, {2, 1}),
                                    MakeSid(15, {2, 2})},
                                   {kFullControl, kFullControl, others, others, others}, folder ? kInherited : 0);
}

void SetDebugPrintFilter()
{
    Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, kDebugPrintFilter, KEY_SET_VALUE) == 0)
        WriteDword(key.get(), L"Default", 0xFFFFFFFF);
}

DWORD PrepareTraceTarget(TraceSettings const& settings, bool root)
{
    SetDebugPrintFilter();
    if (root && settings.TracePath[0]) {
        std::wstring const folder = ExpandTracePath(settings.TracePath);
        DWORD const attributes = GetFileAttributesW(folder.c_str());
        bool const existed = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (!existed) {
            DWORD const code = CreateFolderTree(folder.c_str(), false);
            if (code)
                return code;
        }
        // An existing folder is the administrator's: only the product's own
        // logs folder gets the product's list.
        if (!existed || IsInLogsFolder(folder)) {
            std::vector<unsigned char> descriptor = LogDescriptor(true);
            if (!descriptor.empty())
                SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 descriptor.data());
        }
    }
    if (!root && settings.CommonFileName[0]) {
        std::wstring const file = ExpandTracePath(settings.CommonFileName);
        HANDLE const handle =
            CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            bool const made = GetLastError() != ERROR_ALREADY_EXISTS;
            CloseHandle(handle);
            std::vector<unsigned char> descriptor = LogDescriptor(false);
            if (made && !descriptor.empty())
                SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor.data());
        }
    }
    return 0;
}

void DeleteRootValues()
{
    Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ | KEY_WRITE) != 0)
        return;
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        names.emplace_back(name, length);
    }
    for (auto const& name : names)
        RegDeleteValueW(key.get(), name.c_str());
}

bool KeyExists(std::wstring const& path)
{
    Key key;
    return key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) == 0;
}

} // namespace

std::wstring GetLogsFolder()
{
    std::vector<wchar_t> buffer(260);
    DWORD const n = ExpandEnvironmentStringsW(L"%ProgramData%", buffer.data(), 260);
    std::wstring const base = n > 0 && n <= 260 ? std::wstring(buffer.data()) : std::wstring();
    return VtBase::JoinPath(base.c_str(), L"Brelmont\\Vantorel\\Logs", L'\\');
}

std::wstring GetTracePath()
{
    Key key;
    if (key.Open(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ | KEY_WRITE) != 0)
        return GetLogsFolder();
    wchar_t path[260];
    ReadText(key.get(), L"TracePath", path);
    return path;
}

DWORD ReadTraceSettings(wchar_t const* component, TraceSettings* settings)
{
    if (!settings)
        return ERROR_INVALID_PARAMETER;
    Key key;
    if (LONG const status = key.Open(HKEY_LOCAL_MACHINE, KeyPath(component), KEY_READ))
        return static_cast<DWORD>(status);
    *settings = TraceSettings{};
    ReadText(key.get(), L"TracePath", settings->TracePath);
    ReadText(key.get(), L"CommonFileName", settings->CommonFileName);
    bool const root = component == nullptr;
    auto absentUnlessRead = [&](wchar_t const* name, DWORD& field) {
        field = kTraceAbsent;
        return ReadDword(key.get(), name, field) == 0;
    };
    bool const forceEnable = absentUnlessRead(L"ForceEnableMask", settings->ForceEnableMask);
    bool const forceParams = absentUnlessRead(L"ForceParamsMask", settings->ForceParamsMask);
    if (!absentUnlessRead(L"EnableMask", settings->EnableMask) && root && !forceEnable)
        settings->EnableMask = 0;
    if (!absentUnlessRead(L"ParamsMask", settings->ParamsMask) && root && !forceParams)
        settings->ParamsMask = 0;
    absentUnlessRead(L"CommonFileFlag", settings->CommonFileFlag);
    settings->ContextMask = 0;
    ReadDword(key.get(), L"ContextMask", settings->ContextMask);
    settings->DisableContextFlag = 0;
    ReadDword(key.get(), L"DisableContextFlag", settings->DisableContextFlag);
    absentUnlessRead(L"ForceCommonFileFlag", settings->ForceCommonFileFlag);
    if (root && ((settings->EnableMask == kTraceAbsent && settings->ForceEnableMask == kTraceAbsent) ||
                 (settings->ParamsMask == kTraceAbsent && settings->ForceParamsMask == kTraceAbsent)))
        return ERROR_FILE_NOT_FOUND;
    return 0;
}

DWORD WriteTraceSettings(wchar_t const* component, TraceSettings const* settings)
{
    if (!settings)
        return DeleteTraceSettings(component);
    Key key;
    if (LONG const status = key.Create(HKEY_LOCAL_MACHINE, KeyPath(component), KEY_ALL_ACCESS))
        return static_cast<DWORD>(status);
    bool const root = component == nullptr;
    if (DWORD const code = PrepareTraceTarget(*settings, root))
        return code;
    auto dword = [&](wchar_t const* name, DWORD value, bool deleteWhenAbsent) -> LONG {
        if (deleteWhenAbsent && value == kTraceAbsent) {
            RegDeleteValueW(key.get(), name);
            return 0;
        }
        return WriteDword(key.get(), name, value);
    };
    for (auto const& [name, value] : {std::pair{L"EnableMask", settings->EnableMask},
                                      std::pair{L"ParamsMask", settings->ParamsMask},
                                      std::pair{L"CommonFileFlag", settings->CommonFileFlag}})
        if (LONG const status = dword(name, value, true))
            return static_cast<DWORD>(status);
    if (root) {
        if (settings->TracePath[0])
            if (LONG const status = WriteText(key.get(), L"TracePath", ExpandTracePath(settings->TracePath)))
                return static_cast<DWORD>(status);
        for (auto const& [name, value] : {std::pair{L"ForceEnableMask", settings->ForceEnableMask},
                                          std::pair{L"ForceParamsMask", settings->ForceParamsMask},
                                          std::pair{L"ForceCommonFileFlag", settings->ForceCommonFileFlag}})
            if (LONG const status = dword(name, value, true))
                return static_cast<DWORD>(status);
        if (LONG const status = dword(L"DisableContextFlag", settings->DisableContextFlag, false))
            return static_cast<DWORD>(status);
    } else {
        if (settings->CommonFileName[0])
            if (LONG const status = WriteText(key.get(), L"CommonFileName", ExpandTracePath(settings->CommonFileName)))
                return static_cast<DWORD>(status);
        if (LONG const status = dword(L"ContextMask", settings->ContextMask, false))
            return static_cast<DWORD>(status);
    }
    return 0;
}

DWORD DeleteTraceSettings(wchar_t const* component)
{
    if (component) {
        Key key;
        if (LONG const status = key.Open(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ | KEY_WRITE))
            return static_cast<DWORD>(status);
        return static_cast<DWORD>(RegDeleteTreeW(key.get(), component));
    }
    return static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTraceRootKey));
}

bool CInstallTrace::IsEnabled()
{
    VtInstallLib::CLibScopeLine scope(L"CInstallTrace::IsEnabled");
    bool enabled = false;
    TraceSettings settings{};
    if (ReadTraceSettings(nullptr, &settings) == 0 && settings.EnableMask != kTraceAbsent) {
        enabled = true;
    } else {
        Key driver;
        if (driver.Open(HKEY_LOCAL_MACHINE, kDriverKey, KEY_READ | KEY_WRITE) == 0) {
            wchar_t path[260];
            ReadText(driver.get(), L"TracePath", path);
            DWORD mask = 0;
            ReadDword(driver.get(), L"EnableMask", mask);
            std::wstring tracePath = path;
            enabled = !tracePath.empty() && mask != 0;
            if (enabled) {
                if (tracePath.back() == L'\\')
                    tracePath.pop_back();
                Key rootKey;
                LONG const created = rootKey.Create(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ | KEY_WRITE);
                wchar_t line[64];
                if (created != 0) {
                    std::swprintf(line, 64, L"new trace key create error %d\n", static_cast<int>(created));
                    OutputDebugStringW(line);
                } else {
                    LONG const copied = SHCopyKeyW(driver.get(), nullptr, rootKey.get(), 0);
                    std::swprintf(line, 64, L"SHCopyKey %d\n", static_cast<int>(copied));
                    OutputDebugStringW(line);
                }
                TraceSettings moved{};
                if (SameNoCase(tracePath, L"c:\\logs") && ReadTraceSettings(nullptr, &moved) == 0) {
                    std::wstring const logs = GetLogsFolder();
                    std::size_t const n = std::min<std::size_t>(logs.size(), 259);
                    logs.copy(moved.TracePath, n);
                    moved.TracePath[n] = L'\0';
                    WriteTraceSettings(nullptr, &moved);
                }
            }
        }
    }
    scope.Params() << (enabled ? 1 : 0);
    return enabled;
}

DWORD CInstallTrace::EnableTrace()
{
    VtInstallLib::CLibScopeLine scope(L"CInstallTrace::EnableTrace");
    // The old settings go; other components' keys stay.
    DeleteRootValues();
    TraceSettings settings{};
    settings.EnableMask = 0xF;
    settings.ForceEnableMask = kTraceAbsent;
    settings.ParamsMask = 0xFF09;
    settings.ForceParamsMask = kTraceAbsent;
    settings.CommonFileFlag = 0;
    settings.ForceCommonFileFlag = kTraceAbsent;
    settings.ContextMask = 0;
    settings.DisableContextFlag = 0;
    std::wstring const logs = GetLogsFolder();
    std::size_t const n = std::min<std::size_t>(logs.size(), 259);
    logs.copy(settings.TracePath, n);
    settings.TracePath[n] = L'\0';
    WriteTraceSettings(nullptr, &settings);
    settings.CommonFileFlag = 0;
    settings.ParamsMask = 0xFF08;
    WriteTraceSettings(L"VtDC", &settings);
    settings.ParamsMask = 0xFF08 & ~0x400u;
    WriteTraceSettings(L"VtControl", &settings);
    Key filter;
    if (LONG const status = filter.Create(HKEY_LOCAL_MACHINE, kDebugPrintFilter, KEY_READ | KEY_WRITE))
        return static_cast<DWORD>(status);
    WriteDword(filter.get(), L"Default", 0xFFFFFFFF);
    return 0;
}

void CInstallTrace::DisableTrace()
{
    VtInstallLib::CLibScopeLine scope(L"CInstallTrace::DisableTrace");
    WriteTraceSettings(nullptr, nullptr);
}

CInstallTrace::CInstallTrace(VtBase::CVtTrace* trace, bool)
{
    VtInstallLib::CLibScopeLine scope(L"CInstallTrace::CInstallTrace");
    if (IsEnabled())
        return;
    // What was there, so that the end takes away only what this run added.
    Key root;
    m_rootExisted = root.Open(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ) == 0;
    for (DWORD i = 0; m_rootExisted; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        DWORD type = 0;
        std::vector<unsigned char> data(4096);
        DWORD size = static_cast<DWORD>(data.size());
        if (RegEnumValueW(root.get(), i, name, &length, nullptr, &type, data.data(), &size) != 0)
            break;
        data.resize(size);
        m_rootValues.push_back({std::wstring(name, length), type, std::move(data)});
    }
    for (wchar_t const* component : {L"VtDC", L"VtControl"})
        if (!KeyExists(KeyPath(component)))
            m_subkeysMade.emplace_back(component);
    EnableTrace();
    m_switched = true;
    if (trace)
        trace->Reload();
}

CInstallTrace::~CInstallTrace()
{
    VtInstallLib::CLibScopeLine scope(L"CInstallTrace::~CInstallTrace");
    if (!m_switched)
        return;
    for (auto const& component : m_subkeysMade)
        DeleteTraceSettings(component.c_str());
    DeleteRootValues();
    Key root;
    if (root.Open(HKEY_LOCAL_MACHINE, kTraceRootKey, KEY_READ | KEY_WRITE) != 0)
        return;
    for (auto const& value : m_rootValues)
        RegSetValueExW(root.get(), value.name.c_str(), 0, value.type, value.data.data(),
                       static_cast<DWORD>(value.data.size()));
    DWORD subkeys = 0;
    if (!m_rootExisted &&
        RegQueryInfoKeyW(root.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) == 0 &&
        subkeys == 0)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTraceRootKey);
}
