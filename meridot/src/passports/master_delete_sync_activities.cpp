// Master passports, deletion and the synchronisation file.

#include <string>
#include <vector>

#include "drumlet/dependency_object.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/passport_activities.h"
#include "meridot/session_action_writer.h"
#include "passports/passport_frame.h"
#include "qe/guid.h"
#include "quornel/message.h"
#include "quornel/stream_factories.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"
#include "toolkit/plain_names.h"

namespace VelixServer {

namespace {

char const kMasterExecute[] = "VelixServer::CSetMasterPassportActivity::Execute";
char const kMasterPrefix[] = "[VelixServer::CSetMasterPassportActivity::Execute] ";
char const kDeleteExecute[] = "VelixServer::CDeletePassportsActivity::Execute";
char const kDeletePrefix[] = "[VelixServer::CDeletePassportsActivity::Execute] ";
char const kSyncExecute[] = "VelixServer::CSynchronizePassportsActivity::Execute";
char const kSyncPrefix[] = "[VelixServer::CSynchronizePassportsActivity::Execute] ";

// The session user's name and SID text as the entry's first two parameters.
void AddSessionUser(CSessionActionWriter& writer, SmartPtr<velix::messaging::IMessage> const& request,
                    SmartPtr<IRixService> const& model)
{
    std::wstring userName = L"-";
    std::wstring userSid = L"-";
    GetSessionUserInfo(request, model, userName, userSid);
    writer.AddParameter(userName);
    writer.AddParameter(userSid);
}

} // namespace

using namespace passport_frame;

// ---- master passports

wchar_t const* const CSetMasterPassportActivity::m_name = L"SetMasterPassportActivity";
SmartPtr<Velix::CDependencyProperty> const CSetMasterPassportActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CSetMasterPassportActivity::m_dpException = RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSetMasterPassportActivity::m_dpOutMessage =
    RegisterPassportProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CSetMasterPassportActivity::m_dpSessionActionInfo =
    RegisterPassportProperty(L"SessionActionInfo");

CSetMasterPassportActivity::CSetMasterPassportActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CSetMasterPassportActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(605, 606, 605, 606));
    std::wstring handled;
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kMasterExecute);
        AddSessionUser(*writer, request, model);

        ko::CoInitializeEx const com;
        xml::pdocument const body = ParseBody(request, kMasterExecute);
        SmartPtr<ISWPassportService> const passports = Passports(provider);
        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"SetMasterPassport");
        xml::pnode list = response << xml::element(L"Passports");

        xml::pnodelist const nodes = body >> xml::nodelist(L"//SoftwarePassport/Parameters/Passports/Passport");
        for (LONG i = 0; i < nodes.length(); ++i) {
            xml::pnode const passport = nodes.item(i);
            std::wstring const uniqueId = RequiredText(passport, L"UniqueId", kMasterExecute);
            RequirePlainName(uniqueId, L"UniqueId", kMasterExecute);
            PassportRecord const record = passports->GetPassport(uniqueId);
            handled += L"\n" + CActivityHelper::CreatePassportLogRecord(model, record.csid, uniqueId);
            xml::pnode item = list << xml::element(L"Passport");
            TextElement(item, L"UniqueId", uniqueId);
            try {
                xml::pnode const reference = passport.get_node(L"Signatures/Reference");
                if (!reference.valid())
                    Refuse(kMasterExecute, msg::RequestBodyNotValid);
                std::wstring const file = CActivityHelper::GetAttachmentFileName(request, reference);
                xml::pdocument const signature = LoadFile(file, kMasterExecute);
                std::wstring const name = RequiredText(signature, L"/Signature/Info/Name", kMasterExecute);
                std::wstring const account = RequiredText(signature, L"/Signature/Info/AccountName", kMasterExecute);
                std::wstring const sid = RequiredText(signature, L"/Signature/Info/UserSID", kMasterExecute);
                _time_t const signed_ =
                    LocalTime(RequiredText(signature, L"/Signature/Info/SignatureDate", kMasterExecute));
                std::int32_t const code = passports->SetMasterPassport(uniqueId, name, account, sid, signed_, file);
                if (code != 0)
                    RefuseCode(code, kMasterExecute); // 4 is no success here
                MarkOk(item);
            } catch (EGeneric const& e) {
                CActivityHelper::WriteTraceEx(provider, kMasterPrefix, e);
                MarkError(item, e);
            }
        }

        writer->AddParameter(handled);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
        SetValue(m_dpOutMessage, _value_t(ReplyMessage(provider, reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kMasterPrefix, e);
        HoldException(*this, m_dpException, e);
        writer->AddParameter(handled);
        writer->SetError(e);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
    }
    return Closed;
}

// ---- deletion

wchar_t const* const CDeletePassportsActivity::m_name = L"DeletePassportsActivity";
SmartPtr<Velix::CDependencyProperty> const CDeletePassportsActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CDeletePassportsActivity::m_dpException = RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CDeletePassportsActivity::m_dpOutMessage = RegisterPassportProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CDeletePassportsActivity::m_dpSessionActionInfo =
    RegisterPassportProperty(L"SessionActionInfo");

CDeletePassportsActivity::CDeletePassportsActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CDeletePassportsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(607, 608, 607, 608));
    std::wstring handled;
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kDeleteExecute);
        AddSessionUser(*writer, request, model);
        ko::CoInitializeEx const com;
        xml::pdocument const body = ParseBody(request, kDeleteExecute);
        SmartPtr<ISWPassportService> const passports = Passports(provider);

        xml::pnodelist const nodes = body >> xml::nodelist(L"//SoftwarePassport/Parameters/Passports/UniqueId");
        for (LONG i = 0; i < nodes.length(); ++i) {
            std::wstring const uniqueId = nodes.item(i).get_text().wstr();
            try {
                RequirePlainName(uniqueId, L"UniqueId", kDeleteExecute);
                PassportRecord const record = passports->GetPassport(uniqueId);
                // Consoles take the reply as it is; a deletion the service
                // refuses is traced and kept out of the journal text, so the
                // entry never names a passport that is still stored.
                std::int32_t const code = passports->DeletePassport(uniqueId);
                if (code != 0)
                    RefuseCode(code, kDeleteExecute);
                handled += L"\n" + CActivityHelper::CreatePassportLogRecord(model, record.csid, uniqueId);
            } catch (EGeneric const& e) {
                CActivityHelper::WriteTraceEx(provider, kDeletePrefix, e);
            }
        }

        xml::pdocument reply;
        StartReply(reply, L"DeletePassports");
        writer->AddParameter(handled);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
        SetValue(m_dpOutMessage, _value_t(ReplyMessage(provider, reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kDeletePrefix, e);
        HoldException(*this, m_dpException, e);
        writer->AddParameter(handled);
        writer->SetError(e);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
    }
    return Closed;
}

// ---- synchronisation

wchar_t const* const CSynchronizePassportsActivity::m_name = L"SynchronizePassportsActivity";
SmartPtr<Velix::CDependencyProperty> const CSynchronizePassportsActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CSynchronizePassportsActivity::m_dpException =
    RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSynchronizePassportsActivity::m_dpOutMessage =
    RegisterPassportProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CSynchronizePassportsActivity::m_dpTempFiles =
    RegisterPassportProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CSynchronizePassportsActivity::m_dpSessionActionInfo =
    RegisterPassportProperty(L"SessionActionInfo");

CSynchronizePassportsActivity::CSynchronizePassportsActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpSessionActionInfo);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
}

Velix::CActivity::EStatus CSynchronizePassportsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(611, 612, 611, 612));
    try {
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kSyncExecute);
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        AddSessionUser(*writer, request, model);

        std::wstring const name = qe::CGuid::Generate()->toString();
        std::wstring const path = JoinDirectory(server->GetTempDirectory(), name + L".tmp");
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, path);

        ko::CoInitializeEx const com;
        Passports(provider)->Synchronize(path);

        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"Synchronize");
        TextElement(response, L"Reference", name);
        SmartPtr<velix::data::IReadStream> const stream(velix::data::CreateFileReadStream(path));
        SmartPtr<velix::messaging::IMessage> const message = ReplyMessage(provider, reply);
        message->GetAttachments().Add(name, stream);
        SetValue(m_dpOutMessage, _value_t(message));
        SetValue(m_dpSessionActionInfo, writer->GetValue());
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kSyncPrefix, e);
        HoldException(*this, m_dpException, e);
        writer->SetError(e);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
    }
    return Closed;
}

} // namespace VelixServer
