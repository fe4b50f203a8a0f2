#pragma once
// A console's "FederationCommand" request: the gateways of this server with
// the local accounts their partners bind as, the signed gateway file that
// sets the partner side up, the consoles' gateway subscriptions, and forced
// synchronisation, which travels down the hierarchy to the server that owns
// each gateway and sets its named events there.

#include <map>
#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "qe/secure_buf.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
}
namespace Yarrick2 {
class IGate;
}

namespace VelixServer {

class CSessionActionWriter;

// The names of the events that start a full and a partial synchronisation.
inline constexpr wchar_t kFdSyncFullEvent[] = L"Global\\FdSync.{5F3FD4CC-6942-4975-8728-11070F24A688}";
inline constexpr wchar_t kFdSyncPartialEvent[] = L"Global\\FdSync.{AB27889A-EA37-41A1-A4EF-F1867E6D98E5}";

class FederationCommandActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "FederationCommandActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    // The four rights of a gateway account, in the order they are granted.
    static std::list<std::wstring> const m_denyRights;

    FederationCommandActivity();

    // Always closes. A failure of one gateway is that gateway's "Error";
    // a request that cannot be read is held in "Exception".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The base64 of the text's UTF-16LE bytes.
    static std::wstring EncodeBase64(std::wstring const& text);
    static std::wstring DefaultFullSchedule();
    static std::wstring DefaultPartialSchedule();
    // The journal writer of a command word; null for words without an entry.
    static SmartPtr<CSessionActionWriter> CreateWriteHelper(std::wstring const& command);

protected:
    // Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

    std::wstring AddGateway(CSessionActionWriter* writer, std::wstring const& id, xml::pnode const& gateway);
    void UpdateGateway(CSessionActionWriter* writer, std::wstring const& id, xml::pnode const& gateway);
    void DeleteGateway(CSessionActionWriter* writer, std::wstring const& id);
    void UnsubscribeGatewayEvents(std::wstring const& id);
    std::wstring CreateGatewayFile(CSessionActionWriter* writer, std::wstring const& id, xml::pnode const& gateway);
    std::wstring CreateGatewayFile(std::wstring const& user, qe::SecureBuf<wchar_t> const& password,
                                   Yarrick2::IGate const& gate);
    // Fails unless this server owns the gateway (SIDs compare in lower case).
    void CheckOwner(std::wstring const& id);
    void WriteGatewaySchedule(CSessionActionWriter* writer, std::wstring const& schedule);
    std::wstring Decrypt(std::wstring const& text);
    qe::SecureBuf<wchar_t> DecryptPassword(std::wstring const& text);

private:
    SmartPtr<qe::IServiceProvider> m_provider;
};

class ForceSynchronizationActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ForceSynchronizationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessagesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalancingParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSelfSynchronize;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    using ServerGroups = std::map<Rix::CObjectKey, std::list<xml::pnode>>;

    ForceSynchronizationActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Gateway id to the key of the server to ask: this server for a gateway
    // it owns, else the server below this one on the way to its target.
    static std::map<std::wstring, Rix::CObjectKey> Gateways(SmartPtr<qe::IServiceProvider> const& provider,
                                                            xml::pnodelist gateways);
    void CreateServerMessages(SmartPtr<qe::IServiceProvider> const& provider, ServerGroups const& groups);

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class ForceSynchronizationCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ForceSynchronizationCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessagesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSelfSynchronize;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    ForceSynchronizationCompleteActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    void MergeResponses(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& gateways);
    void SynchronizeGateway(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& gateway,
                            xml::pnode& gateways);

protected:
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
