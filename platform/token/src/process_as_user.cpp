#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/process_as_user.h"
#include "platform/sid_string.h"
#include "platform/user_environment.h"
#include "token_object.h"

namespace {

using Entries = std::vector<std::wstring>;

// Whether the entry ("name=value") sets the variable, the name compared
// without regard to case.
bool Sets(std::wstring const& entry, std::wstring const& name)
{
    if (entry.size() <= name.size() || entry[name.size()] != L'=' || name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (entry[i] != name[i] && std::towupper(entry[i]) != std::towupper(name[i]))
            return false;
    }
    return true;
}

// The variables in place of any other spelling of their names, at the end.
void Set(Entries& entries, std::vector<std::pair<std::wstring, std::wstring>> const& variables)
{
    std::erase_if(entries, [&](std::wstring const& entry) {
        for (auto const& [name, value] : variables) {
            if (Sets(entry, name))
                return true;
        }
        return false;
    });
    for (auto const& [name, value] : variables)
        entries.push_back(name + L"=" + value);
}

Entries ReadBlock(void const* block, bool wide)
{
    Entries entries;
    if (block == nullptr)
        return platform::EnvironmentEntries();
    if (wide) {
        for (auto const* p = static_cast<wchar_t const*>(block); *p != L'\0';) {
            std::wstring entry(p);
            p += entry.size() + 1;
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    for (auto const* p = static_cast<char const*>(block); *p != '\0';) {
        std::string const entry(p);
        p += entry.size() + 1;
        int const size = MultiByteToWideChar(CP_ACP, 0, entry.c_str(), -1, nullptr, 0);
        std::wstring text(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
        MultiByteToWideChar(CP_ACP, 0, entry.c_str(), -1, text.data(), size);
        text.resize(text.size() - 1);
        entries.push_back(std::move(text));
    }
    return entries;
}

std::vector<wchar_t> WideBlock(Entries const& entries)
{
    std::vector<wchar_t> block;
    for (std::wstring const& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    if (block.empty())
        block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The token's user as (domain, name); false with the last error when the
// handle names no token or the user no account.
bool TokenAccount(HANDLE handle, std::wstring& domain, std::wstring& name, std::wstring& sidText,
                  DWORD& session, bool& primary)
{
    auto const token = platform::token::FromHandle(handle, TOKEN_QUERY);
    if (!token)
        return false;
    session = token->session;
    primary = token->type == TokenPrimary;
    std::vector<BYTE> sid = token->user;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid.data(), &text)) {
        sidText = text;
        LocalFree(text);
    }
    wchar_t nameBuffer[256];
    wchar_t domainBuffer[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid.data(), nameBuffer, &nameSize, domainBuffer, &domainSize, &use)) {
        SetLastError(ERROR_NONE_MAPPED);
        return false;
    }
    name.assign(nameBuffer, nameSize);
    domain.assign(domainBuffer, domainSize);
    return true;
}

} // namespace

BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL /*inherit*/)
{
    if (environment == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *environment = nullptr;
    Entries entries = platform::EnvironmentEntries();
    if (token != nullptr) {
        std::wstring domain, name, sidText;
        DWORD session = 0;
        bool primary = false;
        if (!TokenAccount(token, domain, name, sidText, session, primary))
            return FALSE;
        std::wstring const profile = L"C:\\Users\\" + name;
        Set(entries, {{L"USERNAME", name},
                      {L"USERDOMAIN", domain},
                      {L"USERPROFILE", profile},
                      {L"HOMEDRIVE", L"C:"},
                      {L"HOMEPATH", L"\\Users\\" + name},
                      {L"APPDATA", profile + L"\\AppData\\Roaming"},
                      {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
                      {L"TEMP", profile + L"\\AppData\\Local\\Temp"},
                      {L"TMP", profile + L"\\AppData\\Local\\Temp"}});
    }
    std::vector<wchar_t> const block = WideBlock(entries);
    auto* out = new wchar_t[block.size()];
    std::copy(block.begin(), block.end(), out);
    *environment = out;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(void* environment)
{
    delete[] static_cast<wchar_t*>(environment);
    return TRUE;
}

BOOL CreateProcessAsUserW(HANDLE token, wchar_t const* applicationName, wchar_t* commandLine,
                          SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment,
                          wchar_t const* currentDirectory, STARTUPINFOW* startupInfo,
                          PROCESS_INFORMATION* processInformation)
{
    std::wstring domain, name, sidText;
    DWORD session = 0;
    bool primary = false;
    std::wstring user;
    if (TokenAccount(token, domain, name, sidText, session, primary)) {
        user = domain.empty() ? name : domain + L"\\" + name;
    } else if (!sidText.empty()) {
        user = sidText;
    } else {
        return FALSE;
    }
    if (!primary) {
        SetLastError(ERROR_BAD_TOKEN_TYPE);
        return FALSE;
    }
    Entries entries = ReadBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    Set(entries, {{L"VELIX_SESSION_ID", std::to_wstring(session)}, {L"VELIX_USER", user}});
    std::vector<wchar_t> block = WideBlock(entries);
    return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags | CREATE_UNICODE_ENVIRONMENT, block.data(), currentDirectory, startupInfo,
                          processInformation);
}
