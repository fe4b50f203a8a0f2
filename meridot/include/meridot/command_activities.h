#pragma once
// A console's command to agents and the server's own commands to clients.
//
// The fan-out reads the "InvokeCommand" document, picks the target agents
// (an agent that runs Linux gets only the commands Linux agents accept),
// does the server's part of a firewall or software-passport command, and
// leaves one message for every target, the target keys and the send bound
// for the sending activity. The completion turns the sending activity's
// results into the console's response: one entry per agent, its answer or
// its error, as text or, for a component command, as an attached file.
//
// The server-command root hands its preset messages and targets to its
// sending child with the server's collection bound; the database-state root
// builds the event that tells consoles this server's state.

#include <list>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "saffen/merge_service.h"

namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}
namespace Rix {
class IRix;
class CObjectKey;
} // namespace Rix

namespace VelixServer {

class CSessionActionHolder;
class CSessionActionWriter;

class CInvokeCommandActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InvokeCommandActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInvokeBalanceParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServiceMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCommandId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;

    CInvokeCommandActivity();

    // Always ends the activity; a failure of the guarded work is held in
    // "Exception". Without the server-information service or a request the
    // failure goes to the runtime.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Whether agents that run Linux accept the command (exact names).
    static bool IsLinuxCommand(std::wstring const& command);

private:
    std::wstring SetCommandInfo(xml::pnode const& invoke);
    std::list<SmartPtr<SmartPtrObj>> SetServicesList(SmartPtr<qe::IServiceProvider> const& provider,
                                                     xml::pnodelist agents, SmartPtr<Rix::IRix> const& store,
                                                     bool linuxCommand);
    void ServerProcess(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode const& invoke);
    void WritePassportRecord(SmartPtr<qe::IServiceProvider> const& provider,
                             SmartPtr<velix::messaging::IMessage> const& request);
    void SetServiceMessage(SmartPtr<qe::IServiceProvider> const& provider, xml::pdocument const& request);
};

class CInvokeCommandCompleteActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "InvokeCommandCompleteActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpAction;
    static SmartPtr<Velix::CDependencyProperty> const m_dpResults;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpCommandId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;

    CInvokeCommandCompleteActivity();

    // Always ends the activity. "SessionActionInfo" is written in every
    // case; "Message" only when the response was built.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // What a plain reply says: its "rebootRequired" (required) and the XML
    // of its data element, empty when it has none.
    static void GetMessageBodyData(SmartPtr<velix::messaging::IMessage> const& reply, bool& rebootRequired,
                                   std::wstring& data);
    // The file behind the attachment a component reply names, and its
    // "rebootRequired" (true only for "true").
    static void GetMessageAttachData(SmartPtr<velix::messaging::IMessage> const& reply, std::wstring& path,
                                     bool& rebootRequired);

private:
    IMergeService::ContextList GetMergeContextList(std::wstring const& command, bool passport);
    void GetJournalDisplayInfo(SmartPtr<qe::IServiceProvider> const& provider, CSessionActionWriter& writer);
    bool IsPassportRequest();
    void StorePassports(SmartPtr<qe::IServiceProvider> const& provider, IMergeService::ContextList& contexts,
                        CSessionActionHolder& holder);
    void TextResponse(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<IMergeService> const& merge,
                      IMergeService::ContextList const& contexts);
    void FileResponse(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<IMergeService> const& merge,
                      IMergeService::ContextList const& contexts);
};

// Root of the server's own command to clients: "MessagesList" and
// "ServicesList" are set by whoever starts the instance; the n-th message
// goes to the n-th client.
class CServerCommandRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "ServerCommandRootActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpServicesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessagesList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpBalancingParameter;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CServerCommandRootActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

// Root of the database-state notice: "OutMessage" becomes a
// "PutZemConfiguration" event with this server's own object (header, state
// with the database health, versions and patches) for the consoles of
// "TamselClass" and "TamselType".
class CGetDbStateActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "GetDbStateActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselType;

    CGetDbStateActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider);
};

} // namespace VelixServer
