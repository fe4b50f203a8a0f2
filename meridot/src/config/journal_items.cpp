// Journal parameters of the configuration changes: summaries of what the
// attached configuration document adds, updates and removes.

#include "meridot/journal_items.h"

#include <cstdint>
#include <list>
#include <set>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/catch_all.h"
#include "platform/format.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"

namespace VelixServer {

namespace {

char const kJournalItemsParse[] = "VelixServer::ParseZemConfigurationMessage";

std::wstring JournalItemsJoin(std::vector<std::wstring> const& names)
{
    std::wstring text;
    for (std::wstring const& name : names)
        text += name + L", ";
    if (text.empty())
        return L"0";
    TrimTrailingSeparator(text);
    return text;
}

// The host names of the objects of the keys that the model holds, in the
// order of the keys.
std::wstring ObjectNames(SmartPtr<Rix::IRix> const& rix, std::list<Rix::CObjectKey> const& keys)
{
    std::vector<std::wstring> names;
    for (SmartPtr<Rix::CRixObject> const& object : rix->Select(keys))
        if (auto const machine = dynamic_cast<CZemObject const*>(object.get()))
            names.push_back(machine->GetHostName());
    return JournalItemsJoin(names);
}

std::wstring Answer(bool yes) { return LoadResourceString(yes ? msg::JournalYes : msg::JournalNo); }

// The host names of the updated objects that carry the property.
std::wstring HostNames(wchar_t const* kind)
{
    return L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"Update\" and Properties/" + std::wstring(kind) +
           L"]/@hostName";
}

} // namespace

xml::pdocument LoadZemConfigurationDocument(SmartPtr<velix::messaging::IMessage> const& message)
{
    if (!message)
        qe::Guard::ThrowNullArgumentException(L"message", QE_THROW_PLACE(kJournalItemsParse));
    std::wstring const file = CActivityHelper::GetAttachmentFileName(message, L"/ApplyZemConfiguration/Reference");
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.load_xml(as_string(file, 0)))
        qe::Guard::ThrowInvalidOperationException(as_wstring(kJournalItemsParse),
                                                  LoadResourceString(msg::ConfigurationRequestNotValid),
                                                  QE_THROW_PLACE_AT(858, kJournalItemsParse));
    return document;
}

bool ParseZemConfigurationMessage(SmartPtr<Rix::IRix> const& rix, SmartPtr<velix::messaging::IMessage> const& message,
                                  std::wstring removedObjects, SmartPtr<IWriteHelperNode> const& writer)
{
    ko::CoInitializeEx const com;
    xml::pdocument const document = LoadZemConfigurationDocument(message);
    bool found = false;
    for (wchar_t const* action : {L"Add", L"Update"}) {
        std::wstring objects = ReadConfigurationObjects(rix, document, action);
        found = found || objects != L"0";
        writer->AddParameter(std::move(objects));
    }
    found = found || removedObjects != L"0";
    writer->AddParameter(std::move(removedObjects));
    for (wchar_t const* firewall : {L"//Penlark/Configuration/Nodes", L"//Penlark/Remove"}) {
        bool const present = document.exist_node(firewall);
        found = found || present;
        writer->AddParameter(Answer(present));
    }
    ReadUpdatedObjectProperties(document, writer);
    return found;
}

std::wstring ReadConfigurationObjects(SmartPtr<Rix::IRix> const& rix, xml::pdocument const& document,
                                      std::wstring const& action)
{
    try {
        xml::pnodelist const nodes =
            document >> xml::nodelist(
                (L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"" + action + L"\"]").c_str());
        std::list<Rix::CObjectKey> keys;
        for (LONG i = 0; i < nodes.length(); ++i) {
            xml::pnode const node = nodes.item(i);
            std::wstring const sid = node.get_checked_attribute(L"CSID").get_text().wstr();
            std::wstring const type = node.get_checked_attribute(L"type").get_text().wstr();
            std::wstring const objectClass = node.get_checked_attribute(L"class").get_text().wstr();
            keys.push_back(*Rix::MakePObjectKey(objectClass, type, sid));
        }
        return ObjectNames(rix, keys);
    } VELIX_CATCH_ALL {
        return {};
    }
}

std::wstring ReadRemovedCorruptedObjects(SmartPtr<Rix::IRix> const&, xml::pdocument const& document)
{
    xml::pnodelist const nodes =
        document >> xml::nodelist(L"//ZemConfiguration/CorruptedZemObjects/ZemObject[@action=\"Remove\"]");
    std::wstring text;
    for (LONG i = 0; i < nodes.length(); ++i) {
        xml::pnode const node = nodes.item(i);
        std::wstring const objectClass = node.get_checked_node(L"Class").get_text().wstr();
        std::wstring const domain = node.get_checked_node(L"SecurityDomainId").get_text().wstr();
        std::wstring const sid = node.get_checked_node(L"SID").get_text().wstr();
        if (!text.empty())
            text += L", ";
        text += L"{" + objectClass + L"/" + sid + L"/" + domain + L"}";
    }
    return text;
}

void ReadUpdatedObjectProperties(xml::pdocument const& document, SmartPtr<IWriteHelperNode> const& writer)
{
    if (!document.exist_node(L"//ZemConfiguration/ZemObjects/ZemObject[@action=\"Update\"]"))
        return;
    std::wstring text = LoadResourceString(msg::UpdatedPropertiesHeading) + L":\n\n";
    xml::pnodelist const schedules = document >> xml::nodelist(HostNames(L"LogSchedule").c_str());
    if (schedules.length() > 0)
        text += L"\t- " + LoadResourceString(msg::UpdatedLogSchedule) + L": " + GetNodeListText(schedules) + L"\n\n";
    struct Kind {
        wchar_t const* property;
        unsigned line;
    } const kinds[] = {{L"ArchiveSchedule", msg::UpdatedArchiveSchedule},
                       {L"UAMailFilter", msg::UpdatedUaMailFilter},
                       {L"TransportSettings", msg::UpdatedTransportSettings}};
    for (Kind const& kind : kinds) {
        xml::pnodelist const names = document >> xml::nodelist(HostNames(kind.property).c_str());
        if (names.length() > 0)
            text += platform::FormatW(LoadResourceString(kind.line).c_str(), GetNodeListText(names).c_str());
    }
    writer->AddParameter(std::move(text));
}

void ParseConfirmUAEventsRequest(SmartPtr<Rix::IRix> const& rix, SmartPtr<IWriteHelperNode> const& writer,
                                 xml::pdocument const& document)
{
    std::set<std::wstring> texts;
    xml::pnodelist const levels = document >> xml::nodelist(L"//ConfirmUAEvents/ThreatLevels/ThreatLevel");
    for (LONG i = 0; i < levels.length(); ++i) {
        xml::pnode const node = levels.item(i);
        long long const level = ReadDecimalNode(node, INT32_MIN, INT32_MAX);
        if (level < 0)
            texts.insert(node.get_text().wstr());
        else
            texts.insert(LoadResourceString(level < 5 ? msg::ThreatLow : level < 10 ? msg::ThreatMedium : msg::ThreatHigh));
    }
    std::wstring levelText;
    for (std::wstring const& text : texts)
        levelText += text + L", ";
    if (levelText.empty())
        levelText = LoadResourceString(msg::ThreatLevelsAny);
    else
        TrimTrailingSeparator(levelText);

    std::wstring const type = document.get_root().get_checked_attribute(L"type").get_text().wstr();
    if (type == L"All") {
        writer->AddParameter(LoadResourceString(msg::ConfirmAllAlerts));
        writer->AddParameter(LoadResourceString(msg::ConfirmThreatLevels) + L"\t" + levelText);
    } else if (type == L"Agents") {
        xml::pnodelist const agents = document >> xml::nodelist(L"//ConfirmUAEvents/Agents/Agent");
        std::list<Rix::CObjectKey> keys;
        for (LONG i = 0; i < agents.length(); ++i) {
            xml::pnode const agent = agents.item(i);
            keys.push_back(*Rix::MakePObjectKey(agent.get_checked_attribute(L"class").get_text().wstr(),
                                                agent.get_checked_attribute(L"type").get_text().wstr(),
                                                agent.get_checked_attribute(L"CSID").get_text().wstr()));
        }
        if (!rix)
            qe::Guard::ThrowNullArgumentException(L"rix", QE_THROW_PLACE("VelixServer::ParseConfirmUAEventsRequest"));
        writer->AddParameter(LoadResourceString(msg::ConfirmAgents) + L": " + ObjectNames(rix, keys));
        writer->AddParameter(LoadResourceString(msg::ConfirmThreatLevels) + L"\t" + levelText);
    } else if (type == L"UAEvents") {
        writer->AddParameter(LoadResourceString(msg::ConfirmChosenAlerts));
        writer->AddParameter(LoadResourceString(msg::ConfirmAlertIds) + L":\t\t" +
                             GetNodeListText(document >> xml::nodelist(L"//ConfirmUAEvents/UAEvents/ID")));
    }
}

long long ReadDecimalNode(xml::pnode const& node, long long min, long long max)
{
    std::wstring const text = node.get_text().wstr();
    std::size_t first = text.find_first_not_of(L" \t\r\n");
    std::size_t const last = text.find_last_not_of(L" \t\r\n");
    bool valid = first != std::wstring::npos;
    bool negative = false;
    if (valid && (text[first] == L'-' || text[first] == L'+')) {
        negative = text[first] == L'-';
        ++first;
    }
    valid = valid && first <= last;
    // Twenty digits overflow every value in range.
    unsigned long long magnitude = 0;
    for (std::size_t i = first; valid && i <= last; ++i) {
        wchar_t const c = text[i];
        if (c < L'0' || c > L'9' || magnitude > 1000000000000000000ull)
            valid = false;
        else
            magnitude = magnitude * 10 + static_cast<unsigned>(c - L'0');
    }
    long long value = 0;
    if (valid) {
        if (negative)
            valid = magnitude <= static_cast<unsigned long long>(INT64_MAX) + 1;
        else
            valid = magnitude <= static_cast<unsigned long long>(INT64_MAX);
    }
    if (valid) {
        value = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
        valid = value >= min && value <= max;
    }
    if (!valid)
        qe::Guard::ThrowArgumentException(as_wstring(node.get_path()), L"The value is not a decimal number in range.",
                                          QE_THROW_PLACE("VelixServer::ReadDecimalNode"));
    return value;
}

std::wstring GetNodeListText(xml::pnodelist const& nodes)
{
    try {
        std::wstring text;
        for (LONG i = 0; i < nodes.length(); ++i)
            text += nodes.item(i).get_text().wstr() + L", ";
        if (text.empty())
            return L"0";
        TrimTrailingSeparator(text);
        return text;
    } VELIX_CATCH_ALL {
        return std::to_wstring(nodes.length());
    }
}

} // namespace VelixServer
