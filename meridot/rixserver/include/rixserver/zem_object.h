#pragma once
// The machine base of the object model, shared by agents and servers: the
// directory identity, the stored properties document, the collection
// schedule, product and patch information, security-alert counters,
// corruption reasons and the gateway through which the machine is known.
//
// Every accessor holds the object's lock, getters through its read form.
// Getters of records hand out the record the object holds. The object itself
// changes the product info in place under its lock (the version word), so a
// reader that needs a record consistent holds the object's lock while it
// reads it; code that wants another record builds one and stores it through
// the setter instead of changing a shared one.

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"
#include "rixserver/schedule.h"
#include "yarrick/types.h"

namespace VelixServer {

class CZemObject : public Rix::CRixObject {
public:
    struct CProductInfo : public virtual SmartPtrObj {
        CProductInfo() = default;
        CProductInfo(ULONG build, ULONG version, ULONG versionFlags, ULONG productType, ULONG productFlags,
                     bool reported);

        ULONG m_build = 0;
        // The major version in the high 16 bits, the minor in the low ones.
        ULONG m_version = 0;
        ULONG m_versionFlags = 0;
        // 10 marks a Linux agent.
        ULONG m_productType = 0x100;
        ULONG m_productFlags = 0;
        // Taken from the agent's own "Version" report.
        bool m_reported = false;
    };

    // Why the stored object is inconsistent, by the distinguished name of the
    // object concerned.
    struct CReasonCorrupt : public virtual SmartPtrObj {
        enum EReason : ULONG { Lost = 1, Duplicate = 2 };
        struct CReason {
            std::wstring m_securityDomainId;
            std::set<ULONG> m_codes;
        };
        std::map<std::wstring, CReason> m_reasons;
    };

    // Unconfirmed security alerts: (threat level, count) pairs.
    struct CUaCounters : public virtual SmartPtrObj {
        std::vector<std::pair<ULONG, ULONG>> m_counts;
    };

    // The installed patches: a set ordered by build, version, description and
    // severity, in which a record equal in all four is held once.
    struct CPatchesInfo : public virtual SmartPtrObj {
        struct CPatch {
            // The third version part in the high 16 bits, the fourth in the low.
            ULONG m_build = 0;
            // The first version part in the high 16 bits, the second in the low.
            ULONG m_version = 0;
            std::wstring m_description;
            // "Normal" or "Critical".
            std::wstring m_severity;

            bool operator==(CPatch const& other) const = default;
            bool operator<(CPatch const& other) const
            {
                return std::tie(m_build, m_version, m_description, m_severity) <
                       std::tie(other.m_build, other.m_version, other.m_description, other.m_severity);
            }
        };
        std::set<CPatch> m_patches;
    };

    using HttpTransportBox = Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>;
    using ComputerInfoBox = Yarrick2::CObjectContainer<Yarrick2::VtComputerInfo>;

    ~CZemObject() override;

    std::wstring GetHostName() const;
    void SetHostName(std::wstring const& value);
    std::wstring GetSecurityDomainId() const;
    void SetSecurityDomainId(std::wstring const& value);
    std::wstring GetADPath() const;
    void SetADPath(std::wstring const& value);
    std::wstring GetADContainer() const;
    void SetADContainer(std::wstring const& value);
    std::wstring GetLDAPPath() const;
    void SetLDAPPath(std::wstring const& value);
    ULONG GetUserAccountControl() const;
    void SetUserAccountControl(ULONG value);
    // The XML text of the stored "Properties" document.
    std::wstring GetProperties() const;
    void SetProperties(std::wstring const& value);
    SmartPtr<CSchedule const> GetCollectSchedule() const;
    void SetCollectSchedule(SmartPtr<CSchedule const> const& value);
    SmartPtr<CProductInfo> GetProductInfo() const;
    void SetProductInfo(SmartPtr<CProductInfo> const& value);
    SmartPtr<CPatchesInfo> GetPatchesInfo() const;
    void SetPatchesInfo(SmartPtr<CPatchesInfo> const& value);
    // Null when the object has none.
    SmartPtr<HttpTransportBox> GetHttpTransportSettings() const;
    void SetHttpTransportSettings(SmartPtr<HttpTransportBox> const& value);
    SmartPtr<CUaCounters> GetUaCounters() const;
    void SetUaCounters(SmartPtr<CUaCounters> const& value);
    ULONG GetUaMarker() const;
    void SetUaMarker(ULONG value);
    void SetComputerInfo(SmartPtr<ComputerInfoBox> const& value);
    // The full values are kept; the product info's version word takes the
    // low 16 bits of each.
    ULONG GetMajorVersion() const;
    void SetMajorVersion(ULONG value);
    ULONG GetMinorVersion() const;
    void SetMinorVersion(ULONG value);
    bool IsDC() const;
    void SetIsDC(bool value);
    SmartPtr<CReasonCorrupt> GetReasonCorrupt() const;
    void SetReasonCorrupt(SmartPtr<CReasonCorrupt> const& value);
    bool IsCorrupted() const;
    // Empty for objects of this server's own hierarchy.
    std::wstring GetGateway() const;
    void SetGateway(std::wstring const& value);

protected:
    // Only agents and servers are machine objects.
    CZemObject(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key);

private:
    std::wstring m_hostName;
    std::wstring m_securityDomainId;
    std::wstring m_adPath;
    std::wstring m_adContainer;
    std::wstring m_ldapPath;
    ULONG m_userAccountControl = 0;
    std::wstring m_properties;
    SmartPtr<CSchedule const> m_collectSchedule;
    SmartPtr<CProductInfo> m_productInfo;
    SmartPtr<CPatchesInfo> m_patchesInfo;
    SmartPtr<HttpTransportBox> m_httpTransportSettings;
    SmartPtr<CUaCounters> m_uaCounters;
    ULONG m_uaMarker = 0;
    SmartPtr<ComputerInfoBox> m_computerInfo;
    ULONG m_majorVersion = 0;
    ULONG m_minorVersion = 0;
    bool m_isDC = false;
    SmartPtr<CReasonCorrupt> m_reasonCorrupt;
    std::wstring m_gateway;
};

} // namespace VelixServer
