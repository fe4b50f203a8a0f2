#pragma once
// An administrator's install-type task item for one agent ("update",
// "installPatch", "uninstallAllPatches", "repair", "uninstall"): whether
// the agent can take the command now and, if so, the request
// "InstallCommand" for it, with the agent as the one target of the send
// step. The session-info step prepares the journal record of the start (or
// the failure) for the schema's journal step.
//
// Folder names of the request come from the repository and go to the agent
// unchanged; a name that could leave the share ("..", a drive letter, a
// backslash at either end) is refused before any request is made.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"

namespace qe {
struct IServiceProvider;
}
namespace Halcyra {
struct IZemTaskContext;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

// The element of the command in the request ("update" -> "Update", ...),
// letter case of the command ignored; empty for a command without one.
std::wstring InstallCommandElement(std::wstring const& command);

// Root of an install-type task item's workflow: "Context" is the item, set
// by the task executor; "Exception" is an empty holder until a child stores
// a failure. It lowers the workflow-instance counter as every root does and
// runs its children in order.
class CInstallCommandRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "InstallCommandRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CInstallCommandRootActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CInstallCommandActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InstallCommandActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpIsWriteCommand;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CInstallCommandActivity();

    // Always closes at once; a failure fails the item and is held in
    // "Exception" with "IsWriteCommand" true.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The request for the task document's root; the command is m_command.
    SmartPtr<velix::messaging::IMessage> CreateAgentMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                           xml::pnode const& root, std::wstring const& taskId);

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);

    void CheckTaskApplicability(SmartPtr<qe::IServiceProvider> const& provider,
                                SmartPtr<Halcyra::IZemTaskContext> const& context);
    void FirstExecute(SmartPtr<qe::IServiceProvider> const& provider,
                      SmartPtr<Halcyra::IZemTaskContext> const& context);
    void RepeatedExecute(SmartPtr<qe::IServiceProvider> const& provider,
                         SmartPtr<Halcyra::IZemTaskContext> const& context);
    void ProcessDefaultParameters(xml::pnode const& root, std::wstring const& command, xml::pnode request);
    void ProcessUpdateParameters(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& root,
                                 xml::pnode request);
    void ProcessInstallPatchParameters(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& root,
                                       xml::pnode target, bool required);

    xml::pdocument m_doc{nullptr};
    std::wstring m_command;
};

class CInstallCommandSesionInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CInstallCommandWriteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpContext;

    CInstallCommandSesionInfoActivity();

    // The start record (518, or 525 for an uninstall), or the failure
    // record 520 when "Exception" holds one; an agent gone from the model
    // raises "No Object found".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    void Run(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
