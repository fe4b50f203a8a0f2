#pragma once
// Group policies: a console's policy blocks applied to the directory store
// and the object model, the effective policy document an agent fetches, and
// the announcement that tells agents to fetch it again.

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/policy_objects.h"
#include "rix/object_key.h"
#include "yarrick/types.h"

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace Rix {
class IRix;
} // namespace Rix

namespace Yarrick2 {
class IYarrick;
} // namespace Yarrick2

namespace Halcyra::setting {
class CSystemSetting;
} // namespace Halcyra::setting

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace VelixServer {

class CHalcyra;
struct CZemPolicy;
class CZemPolicyContainer;
struct IRixService;

// Applies the attached configuration document's policy blocks: the store
// first, then the model, as the console's user; answers
// "ApplyZemPolicies.Response" and journals 502 (503 on failure).
class CApplyZemPoliciesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemPoliciesActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpLocalChanged;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CApplyZemPoliciesActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Per container " name: block names;" and two line feeds. A container
    // the model does not hold raises.
    static std::wstring FormPolicyInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                       SmartPtr<IRixService> const& model, PolicyContainerList const& containers);
    // The display names of a container's blocks, sorted, each once; "0" for none.
    static std::wstring FormBlocksInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                       std::map<CPolicyCategory, PolicyObject> const& blocks);
    // The names one Basic/Dacs text adds; a text that is not XML raises.
    static void AddPolicyDisplayName(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& text,
                                     std::set<std::wstring>& names);

    // The held policy of a key that the new container also holds is dropped;
    // the new one then never goes down in version.
    static void MergeZemPolicy(SmartPtr<CZemPolicyContainer> const& next,
                               SmartPtr<CZemPolicyContainer const> const& old);

private:
    void UpdateStorage(SmartPtr<qe::IServiceProvider> const& provider, std::shared_ptr<Yarrick2::IYarrick> const& store,
                       PolicyContainerList& containers);
    static void UpdatePolicyRecord(PolicyContainer& container, Yarrick2::PolicyTemplateList const& templates);
    static void UpdateRix(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                          PolicyContainerList const& containers);
};

// The journal entry of a request refused before the apply ran.
class CApplyZemPoliciesErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemPoliciesErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CApplyZemPoliciesErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// An agent's effective policies as a ".vtgp" document in the temporary
// folder: the servers (this one and, as configured, those above it), then the
// directory containers from the agent's own up to the top. Journals 504/505.
class CGetZemPoliciesActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetZemPoliciesActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpPoliciesFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;

    struct CPolicyObjectInfo {
        std::wstring name;
        std::wstring link;
        std::wstring linkType;
        SmartPtr<CZemPolicyContainer const> policies;
    };
    using PolicyList = std::list<CPolicyObjectInfo>;

    CGetZemPoliciesActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Taken under the model's lock, from one state of it.
    static PolicyList GetPolicyList(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& self,
                                    SmartPtr<Rix::CObjectKey> const& agentKey,
                                    Halcyra::setting::CSystemSetting const& settings);
    static std::wstring FormPolicyInfo(SmartPtr<qe::IServiceProvider> const& provider, PolicyList const& list);
    // Whose policies a request gets: an agent's own, whatever "Source" it
    // wrote; the "Source" of a console or a server (which relays for the
    // agents below it); nobody's for any other sender. Without the sender's
    // key the "Source" stands.
    static SmartPtr<Rix::CObjectKey> PolicyTarget(SmartPtr<Rix::CObjectKey> const& clientKey,
                                                  SmartPtr<Rix::CObjectKey> const& source);
    // The document itself, as the activity writes it (protocol namespace of
    // the server); the trace goes to the provider when one is given.
    // The provider is taken per call, not kept: the execution context holds
    // the activity, and an activity holding its context would never be freed.
    static xml::pdocument CreateZemPoliciesXml(SmartPtr<qe::IServiceProvider> const& provider,
                                               PolicyList const& list);
};

class CGetZemPoliciesErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetZemPoliciesErrorActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;

    CGetZemPoliciesErrorActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// The root of the announcement: the entries are written under this
// server's own session.
class CZemPoliciesChangedRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "ZemPoliciesChangedRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpHalcyrasList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAdContainersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CZemPoliciesChangedRootActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Journals the start (506/507).
class CZemPoliciesChangedBeginActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemPoliciesChangedBeginActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpHalcyrasList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAdContainersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CZemPoliciesChangedBeginActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Journals the end (508/509).
class CZemPoliciesChangedEndActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemPoliciesChangedEndActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpHalcyrasList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAdContainersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CZemPoliciesChangedEndActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Chooses the agents the change reaches and builds the command they get.
class CZemPoliciesChangedActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ZemPoliciesChangedActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpHalcyrasList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpAdContainersList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    using KeyList = std::list<SmartPtr<SmartPtrObj>>;

    CZemPoliciesChangedActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    static void PrepareServicesList(SmartPtr<qe::IServiceProvider> const& provider, KeyList const& containers,
                                    KeyList const& servers, KeyList& result);
    static bool IsServerPolicyChanged(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                                      Rix::CObjectKey const& self, KeyList const& servers);
    // The container and every container below it, each once: a ring of
    // parent links is traced and not followed again.
    static void PrepareAdContainerList(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                                       Rix::CObjectKey const& key, std::set<std::wstring>& ids);
    static SmartPtr<velix::messaging::IMessage> GetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
