// Arbitrary agent replies to a collection: the first line lists the reply's
// attachments, comma-separated ("*name" for one the receiving side wrote to
// a file, "name" for one held in memory), the rest is the body. The body goes
// through the reader of the reply's logs and, as the error text of an
// exception reply, through the collection's merge next to an OK entry and an
// empty one. Only the EGeneric family may come out, every path handed on is
// a file attachment's own, and the merged reply is always well-formed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/event_log_intake_activity.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "saffen/merge_contexts.h"
#include "saffen/merge_service.h"

namespace {

void CheckLogs(std::wstring const& attachments, std::wstring const& body)
try {
    SmartPtr<velix::messaging::IMessage> const message =
        velix::messaging::CreateMessage(3, L"CollectEventLog.Response", body);
    std::set<std::wstring> files;
    std::size_t start = 0;
    while (start <= attachments.size()) {
        std::size_t const end = std::min(attachments.find(L',', start), attachments.size());
        std::wstring name = attachments.substr(start, end - start);
        start = end + 1;
        if (!name.empty() && name[0] == L'*') {
            name.erase(0, 1);
            std::wstring const file = L"C:\\in\\received" + std::to_wstring(files.size()) + L".vtzlib.tmp";
            files.insert(file);
            message->GetAttachments().Add(
                name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
        } else {
            message->GetAttachments().Add(name, velix::data::CreateStringReadStream(L"text"));
        }
    }
    auto const info = VelixServer::CPutEventLogActivity::DisassembleMessage(message);
    for (std::wstring const& file : info.files)
        if (files.count(file) == 0)
            std::abort();
} catch (EGeneric const&) {
}

void CheckMerge(std::wstring const& body)
{
    using namespace VelixServer;
    try {
        IMergeService::ContextList contexts;
        contexts.push_back(SmartPtr<IMergeService::IContext>(
            new CollectEventLog::CErrorContext(body, L"Vantorel", L"Service", L"S-1-5-21-1")));
        contexts.push_back(SmartPtr<IMergeService::IContext>());
        contexts.push_back(SmartPtr<IMergeService::IContext>(
            new CollectEventLog::COKContext(L"Vantorel", L"Service", L"S-1-5-21-2")));
        SmartPtr<IMergeService::IRootContext> const root(new CollectEventLog::CRootContext);
        root->AddContexts(contexts);
        static SmartPtr<IMergeService> const merge(new CMergeServiceCore(L"C:\\templates"));
        std::wstring const merged = merge->MergeToText(root);
        xml::pdocument document;
        if (!document.put_xml_text(merged))
            std::abort();
        if ((document >> xml::nodelist(L"/CollectEventLog.Response/ResponseAgents/Agent")).length() != 2)
            std::abort();
    } catch (EGeneric const&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        return true;
    }();
    (void)ready;
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i)
        text += static_cast<wchar_t>(data[i]);
    std::size_t const line = text.find(L'\n');
    std::wstring const attachments = line == std::wstring::npos ? std::wstring() : text.substr(0, line);
    std::wstring const body = line == std::wstring::npos ? text : text.substr(line + 1);
    CheckLogs(attachments, body);
    CheckMerge(body);
    return 0;
}
