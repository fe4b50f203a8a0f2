#pragma once
// What the configuration load does with the stored property lists of
// servers, agents and directory containers: model state and the
// "Properties" document of each object, and the group-policy containers kept
// in step with the store. One instance lives in each loading activity and
// holds the state of one load; the functions that need none of it are
// static, for the federation loader and the configuration apply.

#include <list>
#include <string>
#include <tuple>
#include <utility>

#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "platform/types.h"
#include "qe/secure_buf.h"
#include "rix/object_key.h"
// The mail settings are a nested type of the server: they cannot be declared ahead.
#include "rixserver/halcyra.h"
#include "yarrick/types.h"

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace Tiberan {
struct IGostCryptoService;
} // namespace Tiberan

namespace VelixServer {

class CAdObject;
class CSchedule;
class CZemPolicyContainer;
class CZemService;

class CParseConfigurationHelper {
public:
    // (owner type text, instance id).
    using PolicyOwners = std::list<std::pair<std::wstring, std::wstring>>;
    // (revision, type, guid, version, change flag) of one policy.
    using PolicyIdentity = std::tuple<ULONG, std::wstring, std::wstring, ULONG, bool>;
    using PolicyIdentities = std::list<PolicyIdentity>;

    using TransportBox = Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>;
    using ComputerInfoBox = Yarrick2::CObjectContainer<Yarrick2::VtComputerInfo>;
    using ByteBox = Yarrick2::CObjectContainer<Yarrick2::ByteVector>;

    CParseConfigurationHelper();
    ~CParseConfigurationHelper();

    // The server's state from its stored properties, and the text of its
    // "Properties" document. A property that fails is traced and skipped;
    // created: the server is new to the model in this load.
    std::wstring ParseProperties(SmartPtr<CHalcyra> const& server, SmartPtr<qe::IServiceProvider> const& provider,
                                 Yarrick2::PropertyList const& properties, bool created);
    std::wstring ParseProperties(SmartPtr<CZemService> const& agent, SmartPtr<qe::IServiceProvider> const& provider,
                                 Yarrick2::PropertyList const& properties);

    // Never fails: an empty text, a text that is no document and a schedule
    // that does not read give the default schedule. Only a schedule that
    // reads appends its element to the parent.
    static SmartPtr<CSchedule> ParseSchedule(std::wstring const& text, xml::pnode& parent);
    // "TransportSettings", "RegistrationInfo" and "SecurityDescriptor"
    // (base64; nothing for a null box or no bytes).
    static void WriteTransportSettings(SmartPtr<TransportBox> const& box, xml::pnode& parent);
    static void WriteRegistrationInfo(SmartPtr<ComputerInfoBox> const& box, xml::pnode& parent);
    static void WriteSecurityDescriptor(SmartPtr<ByteBox> const& box, xml::pnode& parent);

    // The key of the container's parent container; the null key for a
    // container without parent and for one that names itself its parent.
    static Rix::CObjectKey CreateAdObjectParentKey(SmartPtr<qe::IServiceProvider> const& provider,
                                                   Yarrick2::CContainerInfo const& container);
    // A new domain (kind 1) or organisational unit (kind 2); any other kind
    // raises the argument exception "ContainerType".
    static SmartPtr<CAdObject> CreateAdObject(SmartPtr<qe::IServiceProvider> const& provider,
                                              Yarrick2::CContainerInfo const& container);
    // Replaces the container's policies when it is created or they differ
    // from the store's; a stable container is then noted as a changed owner.
    void SetContainerPolicies(SmartPtr<CAdObject> const& container, Yarrick2::PolicyTemplateList const& templates,
                              bool created);
    // The identities of the model's policies that the store lacks, then
    // those of the store's that the model lacks. Notes in m_policiesChanged
    // when a policy guid was added or removed.
    PolicyIdentities ComparePolicies(SmartPtr<CZemPolicyContainer const> const& current,
                                     Yarrick2::PolicyTemplateList const& templates);
    // "DC" for 1, "OU" for 2, "UNKNOWN" otherwise.
    static std::wstring AdContainerTypeText(ULONG kind);

    // The server's mail settings from their stored text (null for an empty
    // text); appends the settings element, without the credential
    // attributes, to the parent. The credentials are read only for this
    // server itself.
    static SmartPtr<CHalcyra::CMailSettings> ParseMailSettings(std::wstring const& text, xml::pnode& parent,
                                                               SmartPtr<CHalcyra> const& server,
                                                               SmartPtr<qe::IServiceProvider> const& provider);
    // The stored login and password; with a crypto service they were stored
    // encrypted by it. The plain text exists only in the returned buffer.
    static qe::SecureBuf<wchar_t> ParseMailLogin(std::wstring const& value,
                                                 SmartPtr<Tiberan::IGostCryptoService> const& crypto);
    static qe::SecureBuf<wchar_t> ParseMailPassword(std::wstring const& value,
                                                    SmartPtr<Tiberan::IGostCryptoService> const& crypto);

    // Stable objects whose policy set was replaced during this load, in the
    // order found.
    PolicyOwners m_changedPolicyOwners;
    // Some policy was added or removed during this load; once set it stays set.
    bool m_policiesChanged = false;

private:
    void SetServerPolicies(SmartPtr<CHalcyra> const& server, Yarrick2::PolicyTemplateList const& templates,
                           bool created);
};

} // namespace VelixServer
