#include "vtinstalllib/response_file.h"

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/private_profile.h"
#include "vtbase/error_text.h"
#include "vtbase/paths.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/lib_trace.h"

namespace VtInstall {

namespace {

constexpr wchar_t kCommon[] = L"Common";
constexpr wchar_t kMask[] = L"********";

struct Component {
    wchar_t const* section;
    wchar_t const* flagKey; // null: none
};

// Indexed by component number - 1.
constexpr Component kComponents[] = {
    {L"core", nullptr},        {L"console", nullptr},   {L"local", L"ERASER"},     {L"local", L"DC"},
    {L"local", L"FDC"},        {L"local", L"EXEQUOTA"}, {L"local", L"MC"},         {L"pc", nullptr},
    {L"disk", L"TBL"},         {L"disk", L"CRCONT"},    {L"Common", nullptr},      {L"pk", L"PK_Firewall"},
    {L"pk", L"PK_IPSEC"},      {L"pk", L"PK_IDS"},      {L"Common", nullptr},      {L"Brisque", nullptr},
    {L"softpspt", nullptr},    {L"te", nullptr},        {L"antivirus", nullptr},   {L"sandbox", nullptr},
    {L"disk", L"FDE"},
};
constexpr std::uint32_t kComponentCount = sizeof kComponents / sizeof kComponents[0];

Component ComponentOf(CInstallableComponent number)
{
    if (number >= 1 && number <= kComponentCount)
        return kComponents[number - 1];
    return {kCommon, nullptr};
}

constexpr wchar_t const* kOperationWords[] = {L"none", L"install", L"repair", L"uninstall", L"upgrade"};

bool IsSecretKey(std::wstring const& key) { return key == L"password" || key == L"SsepUninstPwd"; }

// A key's value as the trace may show it.
std::wstring Shown(std::wstring const& key, std::wstring const& value)
{
    return IsSecretKey(key) ? std::wstring(kMask) : value;
}

bool SameNoCase(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

// The first UTF-16 code unit of a character.
char32_t LeadUnit(wchar_t c)
{
    auto const code = static_cast<char32_t>(c);
    return code >= 0x10000 ? 0xD800 + ((code - 0x10000) >> 10) : code;
}

long ParseDecimal(std::wstring const& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > 0x7FFFFFFFLL)
            value = 0x80000000LL;
    }
    if (negative)
        value = -value;
    if (value > 0x7FFFFFFFLL)
        value = 0x7FFFFFFFLL;
    return static_cast<long>(value);
}

class CResponseFile final : public IResponseFile {
public:
    void SetSource(std::wstring source) override { SetWellKnownValue(2, std::move(source)); }
    void SetInstallDir(std::wstring folder) override { SetWellKnownValue(0, std::move(folder)); }
    void SetServer(std::wstring server) override { SetWellKnownValue(4, std::move(server)); }
    void SetServerName(std::wstring name) override { SetWellKnownValue(5, std::move(name)); }
    void SetLocale(std::wstring locale) override { SetWellKnownValue(18, std::move(locale)); }

    void SetComponent(CInstallableComponent component, CRequstedOperation operation) override
    {
        Component const c = ComponentOf(component);
        SetOperation(operation, c.section);
        if (operation == 1 && c.flagKey)
            SetCustomSettings(c.section, KeyMap{{c.flagKey, L"1"}});
    }

    void SetBrisqueSettings(std::wstring vpnServer, std::uint32_t level) override
    {
        SetCustomSettings(L"Brisque", KeyMap{{L"vpnserver", std::move(vpnServer)},
                                             {L"kclevel", std::to_wstring(static_cast<std::int32_t>(level))}});
    }

    void SetCoreSettings(std::wstring sysName, std::wstring id, std::wstring workplace,
                         std::wstring division) override
    {
        SetCustomSettings(L"core", KeyMap{{L"SysName", std::move(sysName)},
                                          {L"Id", std::move(id)},
                                          {L"Workplace", std::move(workplace)},
                                          {L"Division", std::move(division)}});
    }

    void SetRebootTimeout(std::uint32_t timeout) override
    {
        SetWellKnownValue(20, std::to_wstring(static_cast<std::int32_t>(timeout)));
    }

    void EnableJcsf() override { SetWellKnownValue(19, L"1"); }

    void SetPatches(std::list<std::wstring> patches) override
    {
        KeyMap map;
        int position = 0;
        for (auto& patch : patches)
            map[L"patch" + std::to_wstring(position++)] = std::move(patch);
        map[L"count"] = std::to_wstring(position);
        SetCustomSettings(L"patches", map);
    }

    void ResetComponents() override
    {
        for (std::uint32_t n = 1; n <= kComponentCount; ++n)
            SetComponent(n, 0);
    }

    void Release() override { delete this; }

    std::list<std::wstring> GetPatches() override
    {
        VtInstallLib::CLibScopeLine scope(L"CResponseFile::GetPatches");
        KeyMap const section = GetSection(L"patches");
        auto const count = section.find(L"count");
        long entries = count == section.end() ? 0 : ParseDecimal(count->second);
        if (entries > kMaxPatchEntries) {
            scope.Params() << L"count " << entries << L" cut to " << kMaxPatchEntries;
            entries = kMaxPatchEntries;
        }
        std::list<std::wstring> patches;
        for (long i = 0; i < entries; ++i) {
            auto const entry = section.find(L"patch" + std::to_wstring(i));
            std::wstring const value = entry == section.end() ? std::wstring() : entry->second;
            patches.push_back(value.empty() ? value : WithOneBackslash(value));
        }
        return patches;
    }

    void Open(wchar_t const* fileName) override { Load(fileName); }

    void Save(wchar_t const* fileName) override
    {
        std::wstring const target = fileName ? std::wstring(fileName) : m_fileName;
        for (auto const& [section, keys] : m_sections)
            for (auto const& [key, value] : keys)
                WriteKey(target, section, key, value);
    }

    void Load(wchar_t const* fileName) override;

    void SetAutoSave(bool on) override { m_autoSave = on; }
    std::wstring GetFileName() override { return m_fileName; }

    std::wstring GetWellKnownValue(std::uint32_t id, std::wstring section) override
    {
        auto const found = m_sections.find(section);
        if (found == m_sections.end())
            return {};
        return found->second[WellKnownKey(id)];
    }

    std::wstring GetWellKnownValue(std::uint32_t id) override { return GetWellKnownValue(id, kCommon); }

    std::wstring GetValue(std::wstring section, std::wstring key) override { return m_sections[section][key]; }

    KeyMap GetSection(std::wstring section) override { return m_sections[section]; }

    CRequstedOperation GetOperation() override { return GetOperation(kCommon); }

    CRequstedOperation GetOperation(std::wstring section) override
    {
        std::wstring const word = GetWellKnownValue(1, std::move(section));
        for (CRequstedOperation code = 1; code < 5; ++code)
            if (SameNoCase(word, kOperationWords[code]))
                return code;
        return 0;
    }

    void SetWellKnownValue(std::uint32_t id, std::wstring value, std::wstring section) override
    {
        if (section.empty())
            section = kCommon;
        std::wstring const key = WellKnownKey(id);
        m_sections[section][key] = value;
        if (AutoSaving() && MayWriteThrough(section, key))
            WriteKey(m_fileName, section, key, value);
    }

    void SetWellKnownValue(std::uint32_t id, std::wstring value) override
    {
        SetWellKnownValue(id, std::move(value), kCommon);
    }

    void SetCustomSettings(std::wstring section, KeyMap const& values) override
    {
        m_sections[section] = values;
        if (!AutoSaving())
            return;
        for (auto const& [key, value] : values)
            if (MayWriteThrough(section, key))
                WriteKey(m_fileName, section, key, value);
    }

    void SetOperation(CRequstedOperation operation, std::wstring section) override
    {
        SetWellKnownValue(1, operation < 5 ? kOperationWords[operation] : kOperationWords[0], std::move(section));
    }

    void SetAllComponents(CRequstedOperation operation) override
    {
        for (std::uint32_t n = 1; n <= kComponentCount; ++n)
            SetComponent(n, operation);
    }

    std::map<std::wstring, KeyMap, Utf16Less> const& Sections() const { return m_sections; }

private:
    bool AutoSaving() const { return m_autoSave && !m_fileName.empty(); }

    // A secret goes only into a file that holds that key already.
    bool MayWriteThrough(std::wstring const& section, std::wstring const& key) const
    {
        if (!IsSecretKey(key))
            return true;
        wchar_t const absent[] = L"\x1";
        wchar_t buffer[4];
        DWORD const n = GetPrivateProfileStringW(section.c_str(), key.c_str(), absent, buffer, 4, m_fileName.c_str());
        return !(n == 1 && buffer[0] == absent[0]);
    }

    static std::wstring WithOneBackslash(std::wstring value)
    {
        while (!value.empty() && value.back() == L'\\')
            value.pop_back();
        return value + L'\\';
    }

    static void WriteKey(std::wstring const& target, std::wstring const& section, std::wstring const& key,
                         std::wstring const& value)
    {
        if (WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), target.c_str()))
            return;
        DWORD const code = GetLastError();
        throw CVtInstError(L"" __FILE__, __LINE__, L"CResponseFile::WriteKey", kResponseFileIoError,
                           {target, VtBase::CErrorText(code).Text(), section, key});
    }

    bool m_autoSave = true;
    std::wstring m_fileName;
    std::map<std::wstring, KeyMap, Utf16Less> m_sections;
};

void CResponseFile::Load(wchar_t const* fileName)
{
    ClibFuncTraceContext context(L"CResponseFile::Load", L"" __FILE__, __LINE__);
    std::wstring const name = fileName ? fileName : L"";
    context.Trace(VtBase::TraceInformation, L"%s", name.c_str());
    std::wstring summary;
    struct Summary {
        ClibFuncTraceContext& context;
        std::wstring& text;
        ~Summary() { context.Trace(VtBase::TraceInformation, L"%s", text.c_str()); }
    } const traceAtEnd{context, summary};

    if (name.size() >= 2 && GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES)
        throw CVtInstError(L"" __FILE__, __LINE__, L"CResponseFile::Load", kResponseFileMissing, {name});
    constexpr DWORD kNamesSize = 1024;
    std::vector<wchar_t> names(kNamesSize);
    DWORD const got = GetPrivateProfileSectionNamesW(names.data(), kNamesSize, name.c_str());
    if (got == kNamesSize - 2) {
        DWORD const code = GetLastError();
        throw CVtInstError(L"" __FILE__, __LINE__, L"CResponseFile::Load", kResponseFileIoError,
                           {name, VtBase::CErrorText(code).Text(), L"", L""});
    }
    m_fileName = name;

    for (std::uint32_t id = 0; id < 20; ++id) {
        std::wstring const key = WellKnownKey(id);
        if (key.empty())
            continue;
        wchar_t value[260];
        DWORD const n = GetPrivateProfileStringW(kCommon, key.c_str(), L"", value, 260, name.c_str());
        std::wstring const text(value, n);
        summary += key + L"=" + Shown(key, text) + L";";
        SetWellKnownValue(id, text);
    }
    summary += L"\r\n";

    constexpr DWORD kSectionSize = 32767;
    std::vector<wchar_t> lines(kSectionSize);
    for (wchar_t const* section = names.data(); *section; section += std::wcslen(section) + 1) {
        DWORD const length = GetPrivateProfileSectionW(section, lines.data(), kSectionSize, name.c_str());
        KeyMap map;
        summary += section;
        summary += L":";
        for (DWORD at = 0; at < length && lines[at];) {
            std::wstring const line(lines.data() + at);
            at += static_cast<DWORD>(line.size()) + 1;
            std::size_t const eq = line.find(L'=');
            std::wstring const key = eq == std::wstring::npos ? line : line.substr(0, eq);
            std::wstring const value = eq == std::wstring::npos ? std::wstring() : line.substr(eq + 1);
            map.emplace(key, value);
            summary += (eq == std::wstring::npos ? line : key + L"=" + Shown(key, value)) + L";";
        }
        summary += L"\r\n";
        SetCustomSettings(section, map);
    }
}

} // namespace

bool Utf16Less::operator()(std::wstring const& a, std::wstring const& b) const
{
    std::size_t const n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i])
            continue;
        char32_t const x = LeadUnit(a[i]);
        char32_t const y = LeadUnit(b[i]);
        if (x != y)
            return x < y;
        return static_cast<char32_t>(a[i]) < static_cast<char32_t>(b[i]);
    }
    return a.size() < b.size();
}

std::wstring WellKnownKey(std::uint32_t id)
{
    switch (id) {
    case 0: return L"Installdir";
    case 1: return L"Action";
    case 2: return L"Source";
    case 3: return L"SourceRoot";
    case 4: return L"server";
    case 5: return L"servername";
    case 7: return L"user";
    case 8: return L"password";
    case 12: return L"SysName";
    case 13: return L"Id";
    case 14: return L"Workplace";
    case 15: return L"Division";
    case 16: return L"SsepUninstPwd";
    case 18: return L"locale";
    case 19: return L"jcsf";
    case 20: return L"RebootTimeout";
    default: return {};
    }
}

std::map<std::wstring, KeyMap, Utf16Less> AllSections(IResponseFile& file)
{
    auto* own = dynamic_cast<CResponseFile*>(&file);
    return own ? own->Sections() : std::map<std::wstring, KeyMap, Utf16Less>{};
}

} // namespace VtInstall

VtInstall::IResponseFile* CreateResponseFile()
{
    auto* file = new VtInstall::CResponseFile();
    try {
        file->ResetComponents();
    } catch (...) {
        delete file;
        throw;
    }
    return file;
}
