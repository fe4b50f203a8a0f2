// The passport root, which no schema runs, and the upload of agents' SES
// files.

#include <string>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/passport_activities.h"
#include "meridot/session_action_writer.h"
#include "passports/passport_frame.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"

namespace VelixServer {

namespace {

char const kRootExecute[] = "VelixServer::CPassportRootActivity::Execute";
char const kRootPrefix[] = "[VelixServer::CPassportRootActivity::Execute] ";
char const kUploadExecute[] = "VelixServer::CUploadSesActivity::Execute";
char const kUploadPrefix[] = "[VelixServer::CUploadSesActivity::Execute] ";

} // namespace

using namespace passport_frame;

wchar_t const* const CPassportRootActivity::m_name = L"PassportRootActivity";
SmartPtr<Velix::CDependencyProperty> const CPassportRootActivity::m_dpSubCommand = RegisterPassportProperty(L"SubCommand");
SmartPtr<Velix::CDependencyProperty> const CPassportRootActivity::m_dpException = RegisterPassportProperty(L"Exception");

CPassportRootActivity::CPassportRootActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSubCommand);
    RegisterProperty(m_dpException);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CPassportRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        qe::Guard::ThrowNotImplementedException(as_wstring(kRootExecute), QE_THROW_PLACE(kRootExecute));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kRootPrefix, e);
        HoldException(*this, m_dpException, e);
    }
    return Closed;
}

wchar_t const* const CUploadSesActivity::m_name = L"UploadSesActivity";
SmartPtr<Velix::CDependencyProperty> const CUploadSesActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CUploadSesActivity::m_dpException = RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CUploadSesActivity::m_dpOutMessage = RegisterPassportProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CUploadSesActivity::m_dpSessionActionInfo =
    RegisterPassportProperty(L"SessionActionInfo");

CUploadSesActivity::CUploadSesActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CUploadSesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(609, 610, 609, 610));
    std::wstring uploaded;
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kUploadExecute);
        std::wstring userName = L"-";
        std::wstring userSid = L"-";
        GetSessionUserInfo(request, model, userName, userSid);
        writer->AddParameter(userName);
        writer->AddParameter(userSid);

        ko::CoInitializeEx const com;
        xml::pdocument const body = ParseBody(request, kUploadExecute);
        SmartPtr<ISWPassportService> const passports = Passports(provider);

        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"UploadSES");
        xml::pnode agents = response << xml::element(L"Agents");

        xml::pnodelist const nodes = body >> xml::nodelist(L"//SoftwarePassport/Parameters/Agents/Agent");
        for (LONG i = 0; i < nodes.length(); ++i) {
            xml::pnode const agent = nodes.item(i);
            std::wstring const csid = agent.get_checked_attribute(L"CSID").get_text().wstr();
            std::wstring const agentClass = agent.get_checked_attribute(L"class").get_text().wstr();
            std::wstring const agentType = agent.get_checked_attribute(L"type").get_text().wstr();
            xml::pnode item = agents << xml::element(L"Agent");
            item << xml::attribute(L"type") << agentType;
            item << xml::attribute(L"class") << agentClass;
            item << xml::attribute(L"CSID") << csid;
            try {
                xml::pnode const reference = agent.get_checked_node(L"Reference");
                std::wstring const file = CActivityHelper::GetAttachmentFileName(request, reference);
                xml::pdocument const ses = LoadFile(file, kUploadExecute);
                std::wstring const uniqueId = RequiredText(ses, L"/SoftwarePassport/UniqueId", kUploadExecute);
                uploaded += L"\n" + CActivityHelper::CreatePassportLogRecord(model, csid, uniqueId);
                _time_t const generated =
                    LocalTime(RequiredText(ses, L"/SoftwarePassport/DateGenerated", kUploadExecute));
                std::int32_t const code =
                    passports->UploadSes(agentClass, agentType, csid, generated, uniqueId, file);
                if (code != 0 && code != 4)
                    RefuseCode(code, kUploadExecute);
                MarkOk(item);
            } catch (EGeneric const& e) {
                CActivityHelper::WriteTraceEx(provider, kUploadPrefix, e);
                MarkError(item, e);
            }
        }

        writer->AddParameter(uploaded);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
        SetValue(m_dpOutMessage, _value_t(ReplyMessage(provider, reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kUploadPrefix, e);
        HoldException(*this, m_dpException, e);
        writer->AddParameter(uploaded);
        writer->SetError(e);
        SetValue(m_dpSessionActionInfo, writer->GetValue());
    }
    return Closed;
}

} // namespace VelixServer
