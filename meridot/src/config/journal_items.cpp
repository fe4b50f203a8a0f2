// Journal parameters of the configuration changes: summaries of what the
// attached configuration document adds, updates and removes.

#include "meridot/journal_items.h"

#include <list>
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
