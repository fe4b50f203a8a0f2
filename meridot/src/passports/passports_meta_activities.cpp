// The list of stored passports, and the comparison of two of them.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "drumlet/dependency_object.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/passport_activities.h"
#include "passports/passport_frame.h"
#include "qe/collections.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/stream_factories.h"
#include "saffen/sw_passport_service.h"
#include "toolkit/plain_names.h"

namespace VelixServer {

namespace {

char const kMetaExecute[] = "VelixServer::CGetPassportsMetaActivity::Execute";
char const kMetaPrefix[] = "[VelixServer::CGetPassportsMetaActivity::Execute] ";
char const kDifferenceExecute[] = "VelixServer::CGetDifferenceActivity::Execute";
char const kDifferencePrefix[] = "[VelixServer::CGetDifferenceActivity::Execute] ";

// (class, type, CSID), ordered by CSID, then class, then type.
struct AgentKey {
    std::wstring agentClass;
    std::wstring agentType;
    std::wstring csid;

    friend bool operator<(AgentKey const& a, AgentKey const& b)
    {
        return std::tie(a.csid, a.agentClass, a.agentType) < std::tie(b.csid, b.agentClass, b.agentType);
    }
};

wchar_t const* KindText(std::int32_t kind)
{
    switch (kind) {
    case PassportRecord::Master:
        return L"Master";
    case PassportRecord::Ses:
        return L"SES";
    case PassportRecord::Archive:
        return L"Archive";
    default:
        return L"unknown";
    }
}

using Group = std::map<std::wstring, std::size_t, less_no_case>;

void AppendGroup(xml::pnode& software, Group const& group,
                 std::vector<CGetDifferenceActivity::PassportFileRecord> const& records, wchar_t const* state)
{
    for (auto const& [path, position] : group) {
        xml::pnode copy = software.append(records[position].node);
        passport_frame::TextElement(copy, L"ST", state);
    }
}

} // namespace

using namespace passport_frame;

// ---- the list

wchar_t const* const CGetPassportsMetaActivity::m_name = L"GetPassportsMetaActivity";
SmartPtr<Velix::CDependencyProperty> const CGetPassportsMetaActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetPassportsMetaActivity::m_dpException = RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetPassportsMetaActivity::m_dpOutMessage = RegisterPassportProperty(L"OutMessage");

CGetPassportsMetaActivity::CGetPassportsMetaActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
}

Velix::CActivity::EStatus CGetPassportsMetaActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kMetaExecute);
        ko::CoInitializeEx const com;
        ParseBody(request, kMetaExecute);
        SmartPtr<ISWPassportService> const passports = Passports(provider);

        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"GetPassportsMeta");
        xml::pnode agents = response << xml::element(L"Agents");

        std::map<AgentKey, std::vector<PassportRecord>> byAgent;
        SmartPtr<qe::IEnumerator<PassportRecord>> const records = passports->GetPassports(nullptr);
        records->Reset();
        while (records->MoveNext()) {
            PassportRecord record = records->GetCurrent();
            AgentKey key{record.agentClass, record.agentType, record.csid};
            byAgent[key].push_back(std::move(record));
        }
        for (auto const& [key, list] : byAgent) {
            xml::pnode agent = agents << xml::element(L"Agent");
            agent << xml::attribute(L"type") << key.agentType;
            agent << xml::attribute(L"class") << key.agentClass;
            agent << xml::attribute(L"CSID") << key.csid;
            xml::pnode passportList = agent << xml::element(L"Passports");
            for (PassportRecord const& record : list) {
                xml::pnode passport = passportList << xml::element(L"Passport");
                TextElement(passport, L"Type", KindText(record.passportType));
                TextElement(passport, L"UniqueId", record.uniqueId);
                TextElement(passport, L"DateGenerated", qe::SystemTime2Iso8601Time(record.dateGenerated.systemtime()));
                xml::pnode signatures = passport << xml::element(L"Signatures");
                xml::pnode signature = signatures << xml::element(L"Signature");
                TextElement(signature, L"Name", record.signature.userName);
                TextElement(signature, L"AccountName", record.signature.userAccountName);
            }
        }
        SetValue(m_dpOutMessage, _value_t(ReplyMessage(provider, reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kMetaPrefix, e);
        HoldException(*this, m_dpException, e);
    }
    return Closed;
}

// ---- the comparison

wchar_t const* const CGetDifferenceActivity::m_name = L"GetDifferenceActivity";
SmartPtr<Velix::CDependencyProperty> const CGetDifferenceActivity::m_dpMessage = RegisterPassportProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetDifferenceActivity::m_dpException = RegisterPassportProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetDifferenceActivity::m_dpOutMessage = RegisterPassportProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CGetDifferenceActivity::m_dpTempFiles = RegisterPassportProperty(L"TempFiles");

CGetDifferenceActivity::CGetDifferenceActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>()));
}

void CGetDifferenceActivity::ReadRecords(xml::pnodelist const& nodes, std::vector<PassportFileRecord>& records,
                                         PassportFileIndex& index)
{
    records.clear();
    if (nodes.length() == 0)
        return;
    records.resize(static_cast<std::size_t>(nodes.length()));
    for (LONG i = 0; i < nodes.length(); ++i) {
        xml::pnode const node = nodes.item(i);
        auto const text = [&](wchar_t const* name) {
            xml::pnode const child = node.get_node(name);
            return child.valid() ? child.get_text().wstr() : std::wstring();
        };
        PassportFileRecord& record = records[static_cast<std::size_t>(i)];
        record.path = text(L"P") + L"\\" + text(L"N");
        record.checksum = text(L"CS");
        record.node = node;
        index[record.path] = static_cast<std::size_t>(i);
    }
}

Velix::CActivity::EStatus CGetDifferenceActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        SmartPtr<ISWPassportService> const passports = Passports(provider);
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        SmartPtr<velix::messaging::IMessage> const request = Request(*this, m_dpMessage, kDifferenceExecute);
        ko::CoInitializeEx const com;
        xml::pdocument const body = ParseBody(request, kDifferenceExecute);
        std::wstring const baseId =
            RequiredText(body, L"//SoftwarePassport/Parameters/BaseUniqueId", kDifferenceExecute);
        std::wstring const comparisonId =
            RequiredText(body, L"//SoftwarePassport/Parameters/ComparisonUniqueId", kDifferenceExecute);

        xml::pdocument const base = LoadFile(passports->GetPassport(baseId).passportFile, kDifferenceExecute);
        xml::pdocument const comparison =
            LoadFile(passports->GetPassport(comparisonId).passportFile, kDifferenceExecute);

        std::vector<PassportFileRecord> baseRecords;
        std::vector<PassportFileRecord> comparisonRecords;
        PassportFileIndex baseIndex;
        PassportFileIndex comparisonIndex;
        ReadRecords(base >> xml::nodelist(L"//SoftwarePassport/Software/SI"), baseRecords, baseIndex);
        ReadRecords(comparison >> xml::nodelist(L"//SoftwarePassport/Software/SI"), comparisonRecords,
                    comparisonIndex);

        Group changed;
        Group removed;
        Group unchanged;
        for (std::size_t i = 0; i < baseRecords.size(); ++i) {
            PassportFileRecord const& record = baseRecords[i];
            auto const found = comparisonIndex.find(record.path);
            if (found == comparisonIndex.end()) {
                removed[record.path] = i;
                continue;
            }
            if (record.checksum != comparisonRecords[found->second].checksum)
                changed[record.path] = found->second;
            else
                unchanged[record.path] = i;
            comparisonIndex.erase(found);
        }
        Group const added(comparisonIndex.begin(), comparisonIndex.end());

        std::wstring const name = qe::CGuid::Generate()->toString();
        std::wstring const path = JoinDirectory(server->GetTempDirectory(), name + L".tmp");

        xml::pdocument difference;
        difference << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
        xml::pnode root = difference << xml::element(L"SoftwarePassportDifference");
        xml::pnode const baseRoot = base.get_root();
        for (wchar_t const* copied : {L"UniqueId", L"DateGenerated", L"SID"}) {
            xml::pnode const node = baseRoot.get_node(copied);
            if (node.valid())
                root.append(node);
        }
        for (auto const& [element, document] :
             {std::pair<wchar_t const*, xml::pnode>{L"ComputerBase", baseRoot},
              std::pair<wchar_t const*, xml::pnode>{L"ComputerComparison", comparison.get_root()}}) {
            xml::pnode target = root << xml::element(element);
            xml::pnode const computer = document.get_node(L"Computer");
            if (!computer.valid())
                continue;
            xml::pnodelist const children = computer.children();
            for (LONG i = 0; i < children.length(); ++i)
                target.append(children.item(i));
        }
        xml::pnode software = root << xml::element(L"Software");
        AppendGroup(software, changed, comparisonRecords, L"C");
        AppendGroup(software, removed, baseRecords, L"R");
        AppendGroup(software, added, comparisonRecords, L"A");
        AppendGroup(software, unchanged, baseRecords, L"N");

        if (!difference.save_xml(as_string(path, 0)))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::HierarchySaveFailed),
                                                      QE_THROW_PLACE(kDifferenceExecute));
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, path);

        xml::pdocument reply;
        xml::pnode response = StartReply(reply, L"GetDifference");
        TextElement(response, L"BaseUniqueId", baseId);
        TextElement(response, L"ComparisonUniqueId", comparisonId);
        TextElement(response, L"Reference", name);
        SmartPtr<velix::messaging::IMessage> const message = ReplyMessage(provider, reply);
        message->GetAttachments().Add(name,
                                      SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        SetValue(m_dpOutMessage, _value_t(message));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kDifferencePrefix, e);
        HoldException(*this, m_dpException, e);
    }
    return Closed;
}

} // namespace VelixServer
