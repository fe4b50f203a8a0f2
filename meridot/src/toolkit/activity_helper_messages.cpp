// The toolkit's temporary-file lists, new messages, the file behind an
// attachment and the XML form of an exception.

#include <string>
#include <vector>

#include "drumlet/dependency_object.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/server/exception_xml.h"

namespace VelixServer {

namespace {

void StoreTempFiles(SmartPtr<Velix::CDependencyObject> const& object,
                    SmartPtr<Velix::CDependencyProperty> const& property, std::initializer_list<std::wstring> paths)
{
    std::vector<std::wstring> files;
    for (std::wstring const& path : paths)
        if (!path.empty())
            files.push_back(path);
    object->SetValue(property, _value_t(files));
}

SmartPtr<velix::messaging::IMessagingFactories> Factories(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

} // namespace

void CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject> const& object,
                                   SmartPtr<Velix::CDependencyProperty> const& property, std::wstring const& path)
{
    StoreTempFiles(object, property, {path});
}

void CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject> const& object,
                                   SmartPtr<Velix::CDependencyProperty> const& property, std::wstring const& first,
                                   std::wstring const& second)
{
    StoreTempFiles(object, property, {first, second});
}

SmartPtr<velix::messaging::IMessage> CActivityHelper::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                                   std::wstring const& action)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(provider);
    return factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), action);
}

SmartPtr<velix::messaging::IMessage> CActivityHelper::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                                   std::wstring const& action,
                                                                   std::wstring const& body)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(provider);
    return factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), action, body);
}

SmartPtr<velix::messaging::IMessage> CActivityHelper::CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                                   std::wstring const& action, xml::pdocument body)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(provider);
    return factories->CreateMessage(velix::messaging::GetMessageDefaultVersion(), action, body);
}

std::wstring CActivityHelper::GetAttachmentFileName(SmartPtr<velix::messaging::IMessage> const& message,
                                                    std::wstring const& xpath)
{
    char const function[] = "VelixServer::CActivityHelper::GetAttachmentFileName";
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::MessageBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return GetAttachmentFileName(message, document.get_checked_node(xpath.c_str()));
}

std::wstring CActivityHelper::GetAttachmentFileName(SmartPtr<velix::messaging::IMessage> const& message,
                                                    xml::pnode const& reference)
{
    std::wstring const name = reference.get_text().wstr();
    SmartPtr<velix::data::IReadStream> const stream = message->GetAttachments().GetAttachment(name);
    SmartPtr<velix::data::IFileReadStream> const file(stream);
    return file->GetFileName();
}

std::wstring CActivityHelper::Exception2XmlString(EGeneric const& exception)
{
    // The same element that replies carry for a failed item, as text.
    ko::CoInitializeEx const com;
    return velix::messaging::FormatExceptionToXml(exception).get_root().get_xml_text();
}

} // namespace VelixServer
