#pragma once
// The texts that session-action journal entries carry for people: protocol
// keywords (commands, server properties, log types, report and policy types)
// turned into the library's display texts, and who sent the request being
// handled. A keyword without a display text comes back unchanged; an identity
// that cannot be read comes back as "-" (an account name as an empty text),
// so that writing the journal never fails for the journal's sake.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace xml {
class pnodelist;
} // namespace xml

namespace Rix {
class IRix;
} // namespace Rix

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace VelixServer {

class CSessionActionWriter;
struct IRixService;

// Keyword maps. The first four compare exactly; the others in upper case,
// the unchanged keyword keeping its own case.
std::wstring GetReportTypeDisplayName(std::wstring keyword);
std::wstring GetServerPropertyDisplayName(std::wstring keyword);
std::wstring GetLogCategoryDisplayName(std::wstring keyword);
std::wstring GetEventLogTypeDisplayName(std::wstring keyword);
std::wstring GetArchiveLogTypeDisplayName(std::wstring keyword);
std::wstring GetPolicyTypeDisplayName(std::wstring keyword);
std::wstring GetComponentDisplayName(std::wstring keyword);

// The command of an "InvokeCommand" request, compared in any case; for
// "InvokeComponentCommand" the component commands the message carries.
std::wstring GetInvokeCommandDisplayName(std::wstring command, SmartPtr<velix::messaging::IMessage> const& message);
// "Activate (Firewall); Sample (Firewall)" for the component description
// the request attaches. A body that is not XML, or an attachment that does not
// load, raises the invalid-operation error; a body without the reference the
// XML library's missing-node error.
std::wstring GetComponentCommandDisplayName(SmartPtr<velix::messaging::IMessage> message);

// The numbers of an event-log query rule in words are members of the
// query's begin step (meridot/event_log_query_activities.h).

// Lists and joins.
// ", " first when the text is not empty.
void AppendEventLogDisplayName(std::wstring type, std::wstring& text);
// Drops the last two characters (a separator) of a non-empty text.
void TrimTrailingSeparator(std::wstring& text);
// The nodes' texts as archive log types, joined by ", "; "0" for none. A node
// that cannot be read ends the list.
std::wstring GetNodeListValues(xml::pnodelist const& nodes);
// Sorted, each once, joined by ", "; "0" for none.
std::wstring JoinDistinctNames(std::list<std::wstring> names);
// The host names of the objects of the report results' keys, as the store
// returns them, joined by ", "; "0" for none.
std::wstring GetReportTargetNames(SmartPtr<Rix::IRix> const& rix, std::list<Rix::CObjectKey> const& resultKeys);

// Display texts of the policies that the basic policy type gathers; a name
// not in the table is shown as the basic policy. The texts are loaded when
// the table is built; lookups may come from any thread.
class CPolicyNameTable {
public:
    CPolicyNameTable();
    CPolicyNameTable(CPolicyNameTable const&) = delete;
    CPolicyNameTable& operator=(CPolicyNameTable const&) = delete;

    std::wstring GetDisplayName(std::wstring name);

private:
    TCriticalSection m_lock;
    std::map<std::wstring, std::wstring> m_names;
};

// Identity texts.
// "account.DOMAIN" of the SID on this computer, a computer account without
// its "$"; empty when the text is no SID or names no account.
std::wstring GetComputerNameBySid(std::wstring sidText);
// The user name and SID text of the request's session record; "-" in both
// when the session or the model cannot be read.
void GetSessionUserInfo(SmartPtr<velix::messaging::IMessage> const& message, SmartPtr<IRixService> const& model,
                        std::wstring& userName, std::wstring& userSid);
// The name, resp. the instance id, of the request's sending endpoint; "-"
// when the message has no sender.
std::wstring GetSenderName(SmartPtr<velix::messaging::IMessage> const& message);
std::wstring GetSenderInstanceId(SmartPtr<velix::messaging::IMessage> const& message);
// The model's service, or null when the provider has none: an entry is then
// written with "-" for the session's user.
SmartPtr<IRixService> FindRixService(SmartPtr<qe::IServiceProvider> const& provider);
// The four parameters that open a console request's entry: the session's
// user name and SID, the sender's name and instance id.
void AddRequesterParameters(CSessionActionWriter& writer, SmartPtr<velix::messaging::IMessage> const& message,
                            SmartPtr<IRixService> const& model);

} // namespace VelixServer
