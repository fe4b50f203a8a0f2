#pragma once
// The activities that surround the configuration load and serve the
// configuration queries and changes: their names, the properties by which
// the workflow schemas bind them, and the defaults their constructors set.
// The load's root, the change announcement, the child-server configuration
// request and its parse, the log templates and the security-domain listing
// run; the others refuse to run until their work is part of the library.

#include <memory>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
// The load's journal activities, the configuration queries, the report
// intake with its section readers and the child-server hierarchy state live
// apart with their work.
#include "meridot/config/apply_penlark_activity.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/config/get_zem_configuration_activity.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/get_zem_objects_properties_activity.h"
#include "meridot/config/load_tracking_activities.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/config/save_zem_configuration_activity.h"
#include "meridot/config/zem_hierarchy_parse_activity.h"

namespace Yarrick2 {
class IYarrick;
struct CComputerInfo;
} // namespace Yarrick2
namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CHalcyra;
class CZemService;
struct IRixService;

// The root of the configuration-load schema: it owns the "Exception" its
// children share, and runs them in order.
class CLoadZemConfigurationRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "LoadZemConfigurationRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CLoadZemConfigurationRootActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// The journal entry of an applied change (807, or 808 when "Exception" holds
// the apply's failure) and, for removed corrupted objects, a second one
// (602); they run, and never raise.
class CApplyZemConfigurationCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemConfigurationCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRemovedObjects;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCorruptedRemovedObjects;

    CApplyZemConfigurationCompleteActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// The journal entry (808) of a change refused before it was applied.
class CApplyZemConfigurationErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemConfigurationErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CApplyZemConfigurationErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CGetServerLogTemplatesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetServerLogTemplatesActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFileUri;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFileNamespaces;
    // Where an agent's refusal is stored; the file reply answers with it.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetServerLogTemplatesActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
};

class CZemConfigurationChangedActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemConfigurationChangedActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpChildServerMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpLocalChanged;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    // Registered under its own name ("TamselConfigType"), unlike the load's
    // member of the same name.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselConfigType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;

    CZemConfigurationChangedActivity();

    // "Done" in every case; a body that does not parse is traced and leaves
    // all three messages empty.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // The run on a provider: the execution context in a schema, the tests'
    // services outside one.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

    // "<GetZemHierarchy><Scale>self</Scale>...</GetZemHierarchy>".
    static std::wstring CreateGetZemConfigBody();
};

// The root of the child-server configuration schema.
class CGetChildServerConfigurationActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "GetChildServerConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServerKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParentServerMessage;

    CGetChildServerConfigurationActivity();

    // Prepares the request and the announcements, then runs the children.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    // The preparation alone.
    void Prepare(SmartPtr<qe::IServiceProvider> const& provider);

    // "<GetZemConfiguration><Scale>self</Scale>...</GetZemConfiguration>".
    static std::wstring CreateGetZemConfigBody();
};

class CZemConfigurationParseActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemConfigurationParseActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServerKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CZemConfigurationParseActivity();

    // "Done" in every case; failures are traced, and a reply applied only in
    // part puts the child back on the host's list of pending requests.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    // True when every node of the child's reach was applied.
    static bool ApplyServersState(SmartPtr<CHalcyra> const& self, SmartPtr<CHalcyra> const& child,
                                  SmartPtr<Rix::IRix> const& rix, xml::pnodelist servers);
    bool ApplyServicesState(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& self,
                            SmartPtr<CHalcyra> const& child, SmartPtr<Rix::IRix> const& rix, xml::pnodelist services);
    static void GetServerState(SmartPtr<Rix::IRix> const& rix, xml::pnode const& state, SmartPtr<CHalcyra> const& server,
                               SmartPtr<CHalcyra> const& self);
    static void GetServerProperties(xml::pnode const& element, SmartPtr<CHalcyra> const& server);
    static void GetPolicies(xml::pnodelist policies, SmartPtr<CZemService> const& agent);
};

class CGetSecurityDomainInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetSecurityDomainInfoActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CGetSecurityDomainInfoActivity();

    // Always ends the activity with "OutMessage" set: the listing's reply,
    // or the exception reply of what failed. Only a console or a server may
    // ask.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // The work of Execute, for the execution's service provider.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

public:

    // The listing of the request's conditions, saved to the path (ANSI).
    static void CreateAttachmentFile(SmartPtr<IRixService> const& model, xml::pdocument const& request,
                                     std::shared_ptr<Yarrick2::IYarrick> const& store, std::string const& path);
    // One "ComputerInfo" per record under "Computers"; corrupted agents and
    // servers of the model are left out.
    static void SaveComputersList(SmartPtr<IRixService> const& model, xml::pnode computers,
                                  std::vector<Yarrick2::CComputerInfo> const& records);
    SmartPtr<velix::messaging::IMessage> CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                               std::wstring const& path);
};

class CSetServersPropertiesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SetServersPropertiesActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpLocalChanged;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpChildServersMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpChildServersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CSetServersPropertiesActivity();

    // The request must name this server; only the first property counts. A
    // property that cannot be set is answered as the error form of the reply.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The selection of the Server elements that name this server.
    static std::wstring ServersCondition(std::wstring const& ownId);
    // The request's first property (empty when there is none); a request
    // that does not name this server raises the null-argument error.
    static xml::pnode SelectProperty(xml::pdocument const& body, std::wstring const& ownId);

private:
    void SetArchiveDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context,
                             SmartPtr<CHalcyra> const& self, xml::pnode const& property);
    void SetTempDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context, SmartPtr<CHalcyra> const& self,
                          xml::pnode const& property);
    void SetRepositoryDirectory(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                SmartPtr<CHalcyra> const& self, xml::pnode const& property);
    void SetTraceSettings(SmartPtr<Velix::CActivityExecutionContext> const& context, SmartPtr<CHalcyra> const& self,
                          xml::pnode const& property);
    void SetServerSessionSettings(SmartPtr<Velix::CActivityExecutionContext> const& context,
                                  SmartPtr<CHalcyra> const& self, xml::pnode const& property);
    void CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& ownId,
                               bool rebootRequired);
    void CreateResponseMessage(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& ownId,
                               EGeneric const& exception);
};

class CSetServersPropertiesErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "SetServersPropertiesErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CSetServersPropertiesErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
