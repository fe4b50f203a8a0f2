// Stored passports handed back to a console as files.

#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/passport_activities.h"
#include "passports/passport_frame.h"
#include "qe/collections.h"
#include "qe/guid.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/stream_factories.h"
#include "saffen/sw_passport_service.h"
#include "tiberan/file_system_service.h"
#include "toolkit/plain_names.h"

namespace VelixServer {

namespace {

char const kEnvironmentExecute[] = "VelixServer::CGetSoftwareEnvironmentDataActivity::Execute";
char const kEnvironmentPrefix[] = "[VelixServer::CGetSoftwareEnvironmentDataActivity::Execute] ";

// The first stored passport of the id, from a fresh enumeration; text 249
// when none has it.
PassportRecord FindPassport(SmartPtr<ISWPassportService> const& passports, std::wstring const& uniqueId)
{
    // Ids name folders below the passport directory.
    RequirePlainName(uniqueId, L"UniqueId", kEnvironmentExecute);
    SmartPtr<qe::IEnumerator<PassportRecord>> const records = passports->GetPassports(nullptr);
    records->Reset();
    while (records->MoveNext()) {
        PassportRecord record = records->GetCurrent();
        if (record.uniqueId == uniqueId)
            return record;
    }
    passport_frame::Refuse(kEnvironmentExecute, msg::PassportAgentNotRegistered);
}

} // namespace

using namespace passport_frame;

wchar_t const* const CGetSoftwareEnvironmentDataActivity::m_name = L"GetSoftwareEnvironmentDataActivity";
SmartPtr<Velix::CDependencyProperty> const CGetSoftwareEnvironmentDataActivity::m_dpMessage =
    RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetSoftwareEnvironmentDataActivity::m_dpException =
    RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetSoftwareEnvironmentDataActivity::m_dpOutMessage =
    RegisterPassportProperty(L"OutMessage");

CGetSoftwareEnvironmentDataActivity::CGetSoftwareEnvironmentDataActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
}

Velix::CActivity::EStatus CGetSoftwareEnvironmentDataActivity::Execute(
    SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kEnvironmentExecute);
        ko::CoInitializeEx const com;
        xml::pdocument const body = ParseBody(request, kEnvironmentExecute);
        SmartPtr<ISWPassportService> const passports = Passports(provider);

        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"GetSoftwareEnvironmentData");
        std::vector<std::pair<std::wstring, SmartPtr<velix::data::IReadStream>>> attachments;

        xml::pnodelist const infos = body >> xml::nodelist(L"//SoftwarePassport/Parameters/PassportInfo");
        for (LONG i = 0; i < infos.length(); ++i) {
            xml::pnode const info = infos.item(i);
            std::wstring const uniqueId = RequiredText(info, L"UniqueId", kEnvironmentExecute);
            std::wstring const contentType = RequiredText(info, L"ResponseContentType", kEnvironmentExecute);
            xml::pnode passport = response << xml::element(L"Passport");
            TextElement(passport, L"UniqueId", uniqueId);
            TextElement(passport, L"ContentType", contentType);
            SmartPtr<Tiberan::IFileSystemService> const files(
                CActivityHelper::GetService(provider, typeid(Tiberan::IFileSystemService)));
            try {
                PassportRecord const record = FindPassport(passports, uniqueId);
                if (contentType == L"All" || contentType == L"SoftwarePassport") {
                    if (!files->Exists(record.passportFile))
                        Refuse(kEnvironmentExecute, msg::PassportFileMissing);
                    SmartPtr<velix::data::IReadStream> const stream(
                        velix::data::CreateFileReadStream(record.passportFile));
                    std::wstring const name = qe::CGuid::Generate()->toString();
                    TextElement(passport, L"Reference", name);
                    attachments.emplace_back(name, stream);
                }
                if (contentType == L"All" || contentType == L"Signatures") {
                    xml::pnode signatures = passport << xml::element(L"Signatures");
                    if (!record.signature.signatureFile.empty()) {
                        SmartPtr<velix::data::IReadStream> const stream(
                            velix::data::CreateFileReadStream(record.signature.signatureFile));
                        if (!files->Exists(record.signature.signatureFile))
                            Refuse(kEnvironmentExecute, msg::PassportFileMissing);
                        std::wstring const name = qe::CGuid::Generate()->toString();
                        TextElement(signatures, L"Reference", name);
                        attachments.emplace_back(name, stream);
                    }
                }
                MarkOk(passport);
            } catch (EGeneric const& e) {
                MarkError(passport, e);
            }
        }

        SmartPtr<velix::messaging::IMessage> const message = ReplyMessage(provider, reply);
        for (auto const& [name, stream] : attachments)
            message->GetAttachments().Add(name, stream);
        SetValue(m_dpOutMessage, _value_t(message));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kEnvironmentPrefix, e);
        HoldException(*this, m_dpException, e);
    }
    return Closed;
}

} // namespace VelixServer
