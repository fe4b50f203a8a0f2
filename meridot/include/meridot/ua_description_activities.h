#pragma once
// The answer to a console's "GetUADescription": the records of alert batches
// named by their UA ids, as one alert file attached to the reply ("UA", the
// body's "Reference" reading "UA").
//
// The cached step answers from the server's alert cache when it holds every
// batch asked for ("FindInCache" true), and does nothing when one is missing.
// The database step has the alert-log service unload the batches into the
// file and waits for its outcome in the instance queue "UnloadUAFromDB".
// Either way the file lies in the server's temporary folder and is the
// step's only entry in "TempFiles".
//
// An agent's session reads no descriptions, here or below: the cached step
// holds the privilege refusal in the shared "Exception", and the database
// step, like the routing check, does nothing once that holds one.

#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace Velix {
class CQueueEventArgs;
}
namespace qe {
struct IServiceProvider;
}
namespace velix::messaging {
struct IMessage;
}

namespace VelixServer {

class CGetCachedUADescriptionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CGetCachedUADescriptionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    // Output: true only when the answer was made from the cache.
    static SmartPtr<Velix::CDependencyProperty> const m_dpFindInCache;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetCachedUADescriptionActivity();

    // Always closes at once; a failure is held in "Exception".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The reply: "<action>.Response" with "Reference" reading "UA", and the
    // file as the attachment "UA" (opened only when the reply is encoded).
    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                             SmartPtr<velix::messaging::IMessage> const& request,
                                                             std::wstring const& file);

    // The texts of "//GetUADescription/Agents/Agent/UAIDs/UAID" in document
    // order; none for a body that is not XML.
    static std::vector<std::wstring> GetUaIds(std::wstring const& body);

    // "<temp><MessageId>.<new GUID>.vtua". A message id that is not one plain
    // file name raises the argument error "MessageId" before anything is
    // written. The id is the sender's: the GUID keeps two requests of one id,
    // and an id that names a cached alert file, from sharing a file.
    static std::wstring MakeOutputPath(SmartPtr<qe::IServiceProvider> const& provider,
                                       SmartPtr<velix::messaging::IMessage> const& request, char const* function);

    // The request came on a session of an agent. A request without a session
    // or on a session the model does not hold came from the parent server:
    // the dispatcher admits no other.
    static bool IsFromAgentSession(SmartPtr<qe::IServiceProvider> const& provider,
                                   SmartPtr<velix::messaging::IMessage> const& request);
};

class CGetUADescriptionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name;      // "CGetUADescriptionActivity"
    static wchar_t const* const m_queueName; // "UnloadUAFromDB"

    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetUADescriptionActivity();

    // Closed at once when "Exception" holds one or the unload cannot start
    // (the failure then held there); otherwise open until the outcome comes.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

private:
    // The item event of the queue: the one outcome of the unload.
    void UnloadUAFromDBComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);
    void StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context);

    std::wstring m_file;
    bool m_listening = false;
};

} // namespace VelixServer
