/*
 * Turns the outcome of taking in an alert batch into a session-journal record, which each of the
 * two activities leaves in its SessionActionInfo property. One activity works from values already
 * held in its properties and stays silent when the batch was kept; the other goes back to the
 * request message for the batch's id and count. Both fill the writer with the same four parameters
 * in the same order, attach the held exception if there is one, and return Closed. A failure while
 * gathering parameters is traced and the record is published with what was collected so far.
 */
#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/session_action_writer.h"
#include "meridot/ua_log_activities.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "tiberan/ua_log_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterPutUaLogJournalProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// An empty value gives a null pointer, so callers test the result to learn whether a failure is
// held.
SmartPtr<qe::CExceptionHolder> PutUaLogJournalHeldIn(_value_t const& value)
{
    return value.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(value) : SmartPtr<qe::CExceptionHolder>();
}

// A missing value becomes an empty string, so the parameter still takes its place and those after
// it do not shift.
std::wstring PutUaLogJournalTextOf(_value_t const& value) { return value.has_value() ? static_cast<std::wstring>(value) : std::wstring(); }

// Unlike the text helper, this throws on a missing or null key. Both callers are inside a try
// block, so the throw ends the gathering with only the computer name added.
std::wstring InstanceIdOf(_value_t const& value)
{
    auto const key = value.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(value) : SmartPtr<Rix::CObjectKey>();
    if (!key)
        qe::Guard::ThrowNullArgumentException(L"ClientKey", QE_THROW_PLACE("VelixServer::InstanceIdOf"));
    return key->GetInstanceID();
}

// Taken-in batches journal event 23 (template 823), failures 24 (824).
SmartPtr<CSessionActionWriter> UaLogWriter() { return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(23, 24, 823, 824)); }

} // namespace

wchar_t const* const CPutUaLogResultActivity::m_name = L"PutUaLogResultActivity";

SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpUaId = RegisterPutUaLogJournalProperty(L"UaId");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpUaCount = RegisterPutUaLogJournalProperty(L"UaCount");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpSessionActionInfo =
    RegisterPutUaLogJournalProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpException = RegisterPutUaLogJournalProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpComputerName = RegisterPutUaLogJournalProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpClientKey = RegisterPutUaLogJournalProperty(L"ClientKey");
// CKeepUALogActivity has a property of the same name that starts false and turns true only after
// KeepUALog has returned.
SmartPtr<Velix::CDependencyProperty> const CPutUaLogResultActivity::m_dpKept = RegisterPutUaLogJournalProperty(L"Kept");

// Each property defined above is registered here; a new one needs both its definition and its line
// here.
CPutUaLogResultActivity::CPutUaLogResultActivity() : Velix::CActivity(123)
{
    RegisterProperty(m_dpUaId);
    RegisterProperty(m_dpUaCount);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpComputerName);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpKept);
}

Velix::CActivity::EStatus CPutUaLogResultActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // A kept batch is journaled by the alert-log service in the transaction
    // that stores it, at once or on a retry; a record here would be a second
    // one. Only a failure a retry does not mend is the workflow's to journal.
    _value_t const kept = GetValue(m_dpKept);
    SmartPtr<qe::CExceptionHolder> const failed = PutUaLogJournalHeldIn(GetValue(m_dpException));
    // Kept with no exception, or with a lost database connection, leaves without a record. Kept
    // with another exception goes on and is journaled, as is every batch not kept.
    if (kept.has_value() && static_cast<bool>(kept) && (!failed || failed->IsDBConnectionLostException())) {
        // Overwrites whatever the property held, so no earlier record remains in it.
        SetValue(m_dpSessionActionInfo, _value_t());
        return Closed;
    }
    // Created outside the try block, so the parameters added before a throw are still there to
    // publish.
    SmartPtr<CSessionActionWriter> const writer = UaLogWriter();
    try {
        writer->AddParameter(PutUaLogJournalTextOf(GetValue(m_dpComputerName)));
        writer->AddParameter(InstanceIdOf(GetValue(m_dpClientKey)));
        writer->AddParameter(PutUaLogJournalTextOf(GetValue(m_dpUaId)));
        _value_t const count = GetValue(m_dpUaCount);
        // A missing count is written as "0", which keeps the fourth parameter present.
        writer->AddParameter(std::to_wstring(count.has_value() ? static_cast<ULONG>(count) : 0u));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(
            SmartPtr<qe::IServiceProvider>(context),
            L"[VelixServer::CPutUaLogResultActivity::Execute] An error occurred while data collect for write to server log");
    }
    if (SmartPtr<qe::CExceptionHolder> const held = PutUaLogJournalHeldIn(GetValue(m_dpException)))
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

wchar_t const* const CPutUaLogErrorActivity::m_name = L"PutUaLogErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CPutUaLogErrorActivity::m_dpException = RegisterPutUaLogJournalProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogErrorActivity::m_dpSessionActionInfo =
    RegisterPutUaLogJournalProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogErrorActivity::m_dpComputerName = RegisterPutUaLogJournalProperty(L"ClientComputerName");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogErrorActivity::m_dpClientKey = RegisterPutUaLogJournalProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CPutUaLogErrorActivity::m_dpMessage = RegisterPutUaLogJournalProperty(L"Message");

CPutUaLogErrorActivity::CPutUaLogErrorActivity() : Velix::CActivity(124)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpComputerName);
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpMessage);
}

// There is no id or count property here, so both are read again from the message and its
// attachment.
Velix::CActivity::EStatus CPutUaLogErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer = UaLogWriter();
    try {
        writer->AddParameter(PutUaLogJournalTextOf(GetValue(m_dpComputerName)));
        writer->AddParameter(InstanceIdOf(GetValue(m_dpClientKey)));
        // Declared before the document, so it is destroyed after it and COM stays initialised for
        // the document's whole life.
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        xml::pdocument document;
        // The null test comes first, so GetBody is not reached without a message. Either failure
        // goes to the handler below, leaving two parameters in the record.
        if (!message || !document.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(
                L"xml::pdocument pDoc()", QE_THROW_PLACE_AT(761, "VelixServer::CPutUaLogErrorActivity::Execute"));
        std::wstring const uaId = CPutUALogActivity::GetUaId(document);
        std::wstring const file = CActivityHelper::GetAttachmentFileName(message, L"/PutUALog/Reference");
        SmartPtr<Tiberan::IUaLogService> const counter(
            CActivityHelper::GetService(provider, typeid(Tiberan::IUaLogService)));
        // This is the number the batch declares; CKeepUALogActivity compares the same call's
        // result with the number CheckUALog finds.
        ULONG const count = counter->GetRecordsCount(file);
        // Added only once both values are known: if GetRecordsCount throws, the id is left out
        // too, and the record carries just the computer name and the client's instance id.
        writer->AddParameter(uaId);
        writer->AddParameter(std::to_wstring(count));
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(
            provider,
            L"[VelixServer::CPutUaLogErrorActivity::Execute] An error occurred while data collect for write to server log");
    }
    // The schema runs this activity only after a failure; an empty
    // "Exception" still gets its record rather than none.
    if (SmartPtr<qe::CExceptionHolder> const held = PutUaLogJournalHeldIn(GetValue(m_dpException)))
        writer->SetError(held->GetException());
    // Reached whether or not the gathering succeeded, so a failed batch with an unreadable message
    // still leaves a record.
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
