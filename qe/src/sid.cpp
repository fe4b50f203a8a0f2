#include "qe/sid.h"

#include <algorithm>
#include <utility>

#include "ko/strings.h"
#include "ko/type_name.h"
#include "ko/xml.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "qe/account_lookup.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

// The printable name comes first: the factory is registered under it.
ko::type_name_registration<CSid> const kSidName("class qe::CSid");

constexpr ULONG kAuthenticatedUsers = 11;

[[noreturn]] void ThrowLastError(char const* function, int line)
{
    Guard::ThrowSystemException(static_cast<int>(GetLastError()), SourceFileValue(__FILE__), SourceLineValue(line),
                                SourceFunctionValue(function));
}

// A LocalAlloc copy of a valid SID.
void* CopyOf(void* source, char const* function)
{
    DWORD const length = GetLengthSid(source);
    void* const copy = LocalAlloc(LMEM_FIXED, length);
    if (!copy)
        ThrowLastError(function, __LINE__);
    if (!CopySid(length, copy, source)) {
        DWORD const code = GetLastError();
        LocalFree(copy);
        Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
    }
    return copy;
}

// The node of an object value carries the marker "typeid" beside the SID's
// own text. Reading the node as it stands would ask the factory again and come
// back here, so the value is read from a copy without the marker.
std::wstring SidNodeText(xml::pnode const& node)
{
    if (node.get_type() != xml::NODE_ELEMENT || !node.exist_attribute(L"typeid"))
        return node.get_value().as_wstring();
    xml::pnode copy = node.clone(true);
    copy.remove(copy.get_attribute(L"typeid"));
    return copy.get_value().as_wstring();
}

} // namespace

ObjectFactory<CSid, CSid> CSid::_obj_factory;

CSid::CSid(CSid const& other) : SmartPtrObj(other), xml::xmlobject(other)
{
    if (other.m_pSid)
        CreateFromCSid(other);
}

CSid::CSid(CSid&& other) noexcept : SmartPtrObj(other), xml::xmlobject(other), m_pSid(std::exchange(other.m_pSid, nullptr))
{
}

CSid::CSid(std::wstring const& text) { CreateFromString(text); }

CSid::CSid(wchar_t const* text)
{
    if (!text)
        Guard::ThrowNullArgumentException(L"pszSid", QE_THROW_PLACE("qe::CSid::CSid"));
    CreateFromString(text);
}

CSid::CSid(std::string const& text) { CreateFromString(as_wstring(text, 0)); }

CSid::CSid(char const* text)
{
    if (!text)
        Guard::ThrowNullArgumentException(L"pszSid", QE_THROW_PLACE("qe::CSid::CSid"));
    CreateFromString(as_wstring(text, 0));
}

CSid::CSid(ULONG wellKnownSid)
{
    if (wellKnownSid != kAuthenticatedUsers)
        Guard::ThrowArgumentException(L"wellKnownSid", QE_THROW_PLACE("qe::CSid::CSid"));
    CreateFromString(L"S-1-5-11");
}

CSid::CSid(void* pSid)
{
    if (!pSid)
        Guard::ThrowNullArgumentException(L"pSid", QE_THROW_PLACE("qe::CSid::CSid"));
    CreateFromSid(pSid);
}

CSid::CSid(xml::pnode node) { CreateFromString(SidNodeText(node)); }

CSid::~CSid() { Free(); }

CSid& CSid::operator=(CSid const& other)
{
    if (this != &other) {
        CSid copy(other);
        swap(copy);
    }
    return *this;
}

CSid& CSid::operator=(CSid&& other) noexcept
{
    if (this != &other) {
        CSid taken(std::move(other));
        swap(taken);
    }
    return *this;
}

void CSid::swap(CSid& other) noexcept { std::swap(m_pSid, other.m_pSid); }

void CSid::Free() noexcept
{
    if (m_pSid) {
        LocalFree(m_pSid);
        m_pSid = nullptr;
    }
}

void CSid::CreateFromCSid(CSid const& sid)
{
    if (!sid.m_pSid)
        Guard::ThrowNullArgumentException(L"sid.m_pSid", QE_THROW_PLACE("qe::CSid::CreateFromCSid"));
    m_pSid = CopyOf(sid.m_pSid, "qe::CSid::CreateFromCSid");
}

void CSid::CreateFromSid(void* pSid)
{
    if (!pSid)
        Guard::ThrowNullArgumentException(L"pSid", QE_THROW_PLACE("qe::CSid::CreateFromSid"));
    if (!::IsValidSid(pSid))
        ThrowLastError("qe::CSid::CreateFromSid", __LINE__);
    m_pSid = CopyOf(pSid, "qe::CSid::CreateFromSid");
}

void CSid::CreateFromString(std::wstring const& text)
{
    if (text.empty())
        return;
    if (!ConvertStringSidToSidW(text.c_str(), &m_pSid))
        ThrowLastError("qe::CSid::CreateFromString", __LINE__);
}

void CSid::Attach(void* pSid)
{
    if (!pSid)
        Guard::ThrowNullArgumentException(L"pSid", QE_THROW_PLACE("qe::CSid::Attach"));
    if (!::IsValidSid(pSid))
        ThrowLastError("qe::CSid::Attach", __LINE__);
    // Attaching the SID already held must not free it.
    if (pSid == m_pSid)
        return;
    Free();
    m_pSid = pSid;
}

bool CSid::IsValidSid() const { return m_pSid && ::IsValidSid(m_pSid); }

std::wstring CSid::toString() const
{
    if (!m_pSid)
        return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(m_pSid, &text))
        return {};
    std::wstring result;
    try {
        result = text;
    } catch (...) {
        LocalFree(text);
        throw;
    }
    LocalFree(text);
    return result;
}

std::string CSid::toAnsiString() const { return as_string(toString(), 0); }

void CSid::GetNames(std::wstring& accountName, std::wstring& domainName) const
{
    DWORD const code = LookupAccountSidNames(m_pSid, accountName, domainName);
    if (code != ERROR_SUCCESS)
        Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE("qe::CSid::GetNames"));
}

std::wstring CSid::GetAccountName(bool withDollar) const
{
    std::wstring account;
    std::wstring domain;
    GetNames(account, domain);
    if (!withDollar)
        account.erase(std::remove(account.begin(), account.end(), L'$'), account.end());
    return account;
}

std::wstring CSid::GetFqdn() const
{
    std::wstring account;
    std::wstring domain;
    GetNames(account, domain);
    account.erase(std::remove(account.begin(), account.end(), L'$'), account.end());
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    DWORD const code =
        DsGetDcNameW(nullptr, domain.c_str(), nullptr, nullptr, DS_IS_FLAT_NAME | DS_RETURN_DNS_NAME, &info);
    if (code != ERROR_SUCCESS || !info)
        Guard::ThrowNotImplementedException(L"GetFqdn", QE_THROW_PLACE("qe::CSid::GetFqdn"));
    std::wstring fqdn;
    try {
        fqdn = account + L"." + info->DomainName;
    } catch (...) {
        NetApiBufferFree(info);
        throw;
    }
    NetApiBufferFree(info);
    return fqdn;
}

bool CSid::operator==(void* ptrSid) const
{
    if (!m_pSid)
        Guard::ThrowNullPointerException(L"m_pSid", QE_THROW_PLACE("qe::CSid::operator =="));
    if (!ptrSid)
        Guard::ThrowNullArgumentException(L"ptrSid", QE_THROW_PLACE("qe::CSid::operator =="));
    if (!::IsValidSid(ptrSid))
        ThrowLastError("qe::CSid::operator ==", __LINE__);
    return EqualSid(m_pSid, ptrSid) != FALSE;
}

void CSid::xml_save_state(xml::pnode node) const { node << toString(); }

CSid CSid::CreateLocalSystemSid()
{
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &system) ||
        !system)
        ThrowLastError("qe::CSid::CreateLocalSystemSid", __LINE__);
    CSid result;
    try {
        result.m_pSid = CopyOf(system, "qe::CSid::CreateLocalSystemSid");
    } catch (...) {
        FreeSid(system);
        throw;
    }
    FreeSid(system);
    return result;
}

CSid CSid::CreateSidFromAccountName(std::wstring const& accountName)
{
    SidHolder sid;
    DWORD const code = LookupAccountNameSid(accountName.c_str(), sid);
    if (code != ERROR_SUCCESS)
        Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE("qe::CSid::CreateSidFromAccountName"));
    CSid result;
    result.m_pSid = CopyOf(sid.get(), "qe::CSid::CreateSidFromAccountName");
    return result;
}

} // namespace qe
