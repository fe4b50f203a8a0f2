#pragma once
// The activities of a console's "GetEventLog" request: the begin step that
// prepares the start's journal record and the query as a sentence, the
// local answer that has the log service of the category unload the matching
// records into a file, the relay of a child server's answer, and the end
// step that prepares the journal record of the end.
//
// The local answer writes the query of the request into "<guid>.vtreq" in
// the server's temporary folder; the log service writes the records into
// "<guid>.vtlog" and reports into the instance queue "GetEventLogQueue".
// Both files are listed in "TempFiles" for the schema's file-deleting step.
// The begin step renders the query from a file of its own, which it deletes
// as soon as the sentence is made.
//
// An agent's session reads no log, of this server or of any below it: the
// begin step holds the privilege refusal in "Exception", which the schema
// links to the request's, so that the routing check and the local answer
// skip and the request is answered with the refusal.

#include <cstdint>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "platform/systime.h"

namespace Velix {
class CQueueEventArgs;
}

namespace Tiberan {
class IDataSchema;
class TRequest;
}

namespace VelixServer {

class CGetEventLogBeginActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetEventLogBeginActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    // Output: the session both journal records are written under.
    static SmartPtr<Velix::CDependencyProperty> const m_dpDBSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    // Output: the category; "-" until it is read.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLog;
    // Output: the query as a sentence; unset when it could not be made.
    static SmartPtr<Velix::CDependencyProperty> const m_dpPseudoQuery;
    // Set to the refusal when the requester is an agent (when still empty).
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetEventLogBeginActivity();

    // Never fails: what cannot be read is traced and left out of the record.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // The query of the request file as one sentence. A file that cannot be
    // read, an unknown field, an expression of the wrong kind and an invalid
    // time raise.
    static std::wstring GetPseudoReq(std::wstring const& requestFile);
    static std::wstring GetPseudoReq(Tiberan::TRequest const& request, Tiberan::IDataSchema const& schema);

    // The numbers of a rule in words; a number without a word is its
    // decimal text.
    static std::wstring GetLogTypeNumberName(std::int32_t number);
    static std::wstring GetThreatLevelNumberName(std::int32_t number);
    static std::wstring GetEventTypeNumberName(std::int32_t number);

    // "dd.mm.yyyy hh:mm:ss (UTC)" of the time taken as UTC; an invalid time
    // raises the argument error "systemTime".
    static std::wstring Time2DisplayTimeWithUTC(SYSTEMTIME const& time);

private:
    std::wstring m_requestFile;
};

class CGetEventLogActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name;      // "GetEventLogActivity"
    static wchar_t const* const m_queueName; // "GetEventLogQueue"

    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    // Output: the unloaded log file, set only when the unload succeeded.
    static SmartPtr<Velix::CDependencyProperty> const m_dpLogFile;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CGetEventLogActivity();

    // Closed at once when "Exception" holds one; otherwise the unload is
    // started and the activity stays open until its result arrives. A
    // failure before that is held in "Exception".
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Writes the request file, lists both files in "TempFiles" and returns
    // the category. A body that is not XML and a request file that cannot be
    // saved raise the invalid-operation error; a body without "GetEventLog",
    // its "categoryLog" or its "VelixEventLog" the null-argument error.
    std::wstring ParseMessage(SmartPtr<Velix::CActivityExecutionContext> const& context);

    // The item event of the queue, on the instance's execution.
    void LogUnloadComplete(SmartPtr<Velix::CActivityExecutionContext> context, Velix::CQueueEventArgs& args);

private:
    void StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context);

    std::wstring m_requestFile;
    std::wstring m_logFile;
    bool m_listening = false;
};

class CGetTransitiveEventLogActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetTransitiveEventLogActivity"

    // The child server's reply; empty when the send got none.
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    // Output: the reply to give, without the child's headers; an empty
    // message until set.
    static SmartPtr<Velix::CDependencyProperty> const m_dpResponseMessage;
    // Output: the local file of the log attachment the reply refers to.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;

    CGetTransitiveEventLogActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CGetEventLogEndActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetEventLogEndActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpClientSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientComputerName;
    static SmartPtr<Velix::CDependencyProperty> const m_dpClientKey;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTypeLog;
    static SmartPtr<Velix::CDependencyProperty> const m_dpPseudoQuery;

    CGetEventLogEndActivity();

    // The answer has gone by now, so nothing here may cost the record: a
    // session the model no longer holds gives "-" for the user's name and
    // SID, and the rest is recorded as known.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
