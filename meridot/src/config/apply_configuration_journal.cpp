// The journal entries of a configuration change: what the applied document
// added, updated and removed, whether the apply failed or not, and the entry
// of a request refused before anything was applied. Neither activity lets an
// error out: what could not be gathered is traced and the entry keeps what
// was.

#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/journal_items.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kCompleteExecute[] = "VelixServer::CApplyZemConfigurationCompleteActivity::Execute";
char const kErrorExecute[] = "VelixServer::CApplyZemConfigurationErrorActivity::Execute";

// Applied or refused: events 7 and 8, templates 807 and 808.
SmartPtr<CSessionActionWriter> ApplyWriter()
{
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(7, 8, 807, 808));
}

// What the schema links in is read without raising: a value of the wrong
// kind is taken as none, so that the entry is still written.
template <class T>
SmartPtr<T> ApplyConfigurationJournalObjectOf(_value_t const& value)
{
    try {
        return value.has_value() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
    } VELIX_CATCH_ALL {
        return {};
    }
}

std::wstring ApplyConfigurationJournalTextOf(_value_t const& value)
{
    return value.has_value() ? static_cast<std::wstring>(value) : std::wstring();
}

} // namespace

wchar_t const* const CApplyZemConfigurationCompleteActivity::m_name = L"ApplyZemConfigurationCompleteActivity";
wchar_t const* const CApplyZemConfigurationErrorActivity::m_name = L"ApplyZemConfigurationErrorActivity";

CApplyZemConfigurationCompleteActivity::CApplyZemConfigurationCompleteActivity() : Velix::CActivity(87)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpRemovedObjects);
    RegisterProperty(m_dpCorruptedRemovedObjects);
}

Velix::CActivity::EStatus CApplyZemConfigurationCompleteActivity::Execute(
    SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = ApplyConfigurationJournalObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    SmartPtr<IMessage> const message = ApplyConfigurationJournalObjectOf<IMessage>(GetValue(m_dpMessage));
    SmartPtr<IRixService> const model = FindRixService(provider);

    SmartPtr<CSessionActionHolder> const holder(new CSessionActionHolder);
    SmartPtr<CSessionActionWriter> const writer = ApplyWriter();
    AddRequesterParameters(*writer, message, model);

    // A document that could not be read is journalled all the same: the
    // console's attempt is on record even when its content is not.
    bool journal = true;
    try {
        std::wstring removed = ApplyConfigurationJournalTextOf(GetValue(m_dpRemovedObjects));
        if (!model)
            qe::Guard::ThrowNullPointerException(L"IRixService", QE_THROW_PLACE(kCompleteExecute));
        journal = ParseZemConfigurationMessage(model->GetRix(), message, std::move(removed), writer);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyZemConfigurationCompleteActivity::Execute] An "
                                              L"error occurred while data collect for write to server log");
    }
    // A failed apply is always on record, even when its document named nothing.
    if (held)
        writer->SetError(held->GetException());
    if (journal || held)
        holder->Add(writer);

    try {
        std::wstring corrupted = ApplyConfigurationJournalTextOf(GetValue(m_dpCorruptedRemovedObjects));
        // "-" is what the apply leaves when it never read the corrupted
        // removals (it failed before, or the read failed): no removal to
        // record then, and no success entry for a failed apply.
        if (!corrupted.empty() && corrupted != L"-") {
            SmartPtr<CSessionActionWriter> const removals(new CSessionActionWriter(602, 602, 602, 602));
            removals->AddParameter(std::move(corrupted));
            holder->Add(removals);
        }
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyZemConfigurationCompleteActivity::Execute] An "
                                              L"error occurred while data collect for write to server log");
    }

    SetValue(m_dpSessionActionInfo, holder->GetValue());
    return Closed;
}

CApplyZemConfigurationErrorActivity::CApplyZemConfigurationErrorActivity() : Velix::CActivity(89)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CApplyZemConfigurationErrorActivity::Execute(
    SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<qe::CExceptionHolder> const held = ApplyConfigurationJournalObjectOf<qe::CExceptionHolder>(GetValue(m_dpException));
    SmartPtr<IMessage> const message = ApplyConfigurationJournalObjectOf<IMessage>(GetValue(m_dpMessage));
    SmartPtr<IRixService> const model = FindRixService(provider);

    SmartPtr<CSessionActionWriter> const writer = ApplyWriter();
    AddRequesterParameters(*writer, message, model);

    try {
        ko::CoInitializeEx const com;
        if (!model)
            qe::Guard::ThrowNullPointerException(L"IRixService", QE_THROW_PLACE(kErrorExecute));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        xml::pdocument body;
        if (!message || !body.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(as_wstring(kErrorExecute),
                                                      LoadResourceString(msg::ConfigurationRequestNotValid),
                                                      QE_THROW_PLACE(kErrorExecute));
        // The body names its objects only through the attached document; the
        // refused request lists the objects that document would have removed,
        // which are all still in the model.
        std::wstring removed = ReadConfigurationObjects(rix, LoadZemConfigurationDocument(message), L"Remove");
        ParseZemConfigurationMessage(rix, message, std::move(removed), writer);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider, L"[VelixServer::CApplyZemConfigurationErrorActivity::Execute] An error "
                                              L"occurred while data collect for write to server log");
    }

    // The schema runs this activity only after a failure; an empty
    // "Exception" still gets its entry rather than none.
    if (held)
        writer->SetError(held->GetException());
    SetValue(m_dpSessionActionInfo, writer->GetValue());
    return Closed;
}

} // namespace VelixServer
