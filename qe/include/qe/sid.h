#pragma once
// The framework's security identifier: owns one Windows SID (from the local
// heap), converts it to and from its "S-1-..." text, compares, names the
// account behind it and finds the SID behind an account name. A CSid writes
// itself into an XML node as its text and is rebuilt from such a node by its
// registered factory.
//
// Failures raise the framework's exceptions: system errors with the Win32 code,
// null-argument errors naming the argument. A constructor that raises leaves no
// object, Attach and assignment that raise leave the object as it was.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/types.h"

namespace qe {

class CSid : public xml::xmlobject {
public:
    // Empty: no SID.
    CSid() noexcept = default;
    // Empty when the other is.
    CSid(CSid const& other);
    CSid(CSid&& other) noexcept;
    // The text form, or an SDDL name such as "SY"; an empty text gives an empty
    // CSid. Text the system rejects raises its error, a null pointer the
    // null-argument error "pszSid".
    CSid(std::wstring const& text);
    CSid(wchar_t const* text);
    // Narrow text, read in the system code page.
    CSid(std::string const& text);
    CSid(char const* text);
    // Only 11, the authenticated users (S-1-5-11); any other kind raises the
    // argument error "wellKnownSid".
    CSid(ULONG wellKnownSid);
    // A copy of the SID; null raises the null-argument error "pSid".
    CSid(void* pSid);
    // The node's value as text.
    CSid(xml::pnode node);
    ~CSid() override;

    // Copy and swap: the other's SID is copied before this one lets go of its
    // own, so assigning an empty CSid empties this one and a failed copy
    // leaves it as it was.
    CSid& operator=(CSid const& other);
    CSid& operator=(CSid&& other) noexcept;
    void swap(CSid& other) noexcept;

    // Takes ownership of a LocalAlloc'd SID without copying it.
    void Attach(void* pSid);

    void* GetSid() const noexcept { return m_pSid; }
    operator void*() const noexcept { return m_pSid; }
    bool IsValidSid() const;

    // Empty for an empty CSid or when the conversion fails.
    std::wstring toString() const;
    operator std::wstring() const { return toString(); }
    std::string toAnsiString() const;
    operator std::string() const { return toAnsiString(); }

    // The account and domain names; a failed lookup raises its code.
    void GetNames(std::wstring& accountName, std::wstring& domainName) const;
    // The account name; without withDollar every "$" is removed (a computer
    // account's trailing one).
    std::wstring GetAccountName(bool withDollar) const;
    // The account name without "$", a dot and the DNS name of its domain; the
    // not-implemented error "GetFqdn" when no controller of the domain is found.
    std::wstring GetFqdn() const;

    // An empty left side raises the null-pointer error "m_pSid", a null right
    // side the null-argument error "ptrSid", a malformed one a system error.
    bool operator==(void* ptrSid) const;
    bool operator==(CSid const& other) const { return *this == other.GetSid(); }
    bool operator!=(void* ptrSid) const { return !(*this == ptrSid); }
    bool operator!=(CSid const& other) const { return !(*this == other); }
    // Ordinal order of the texts: S-1-5-100 before S-1-5-21 before S-1-5-21-1.
    bool operator<(CSid const& other) const { return toString() < other.toString(); }

    void xml_save_state(xml::pnode node) const override;

    // S-1-5-18.
    static CSid CreateLocalSystemSid();
    static CSid CreateSidFromAccountName(std::wstring const& accountName);

    static ObjectFactory<CSid, CSid> _obj_factory;

private:
    void CreateFromCSid(CSid const& sid);
    void CreateFromSid(void* pSid);
    void CreateFromString(std::wstring const& text);
    void Free() noexcept;

    void* m_pSid = nullptr;
};

inline void swap(CSid& a, CSid& b) noexcept { a.swap(b); }

} // namespace qe
