#include "quornel/channel_factory.h"

#include "ko/lock.h"
#include "ko/type_name.h"
#include "qe/async_delete_file_service.h"
#include "quornel/convert_message_request_channel.h"
#include "quornel/converter_messages.h"
#include "quornel/reply_channel.h"

namespace velix::network {

namespace {

ko::type_name_registration<IRequestChannelFactory> const kChannelFactoryTypeName("struct velix::network::IRequestChannelFactory");

} // namespace

SmartPtr<qe::IAsyncDeleteFileService> ConverterDeleteService(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator)
        return SmartPtr<qe::IAsyncDeleteFileService>();
    qe::TypeInfo const type(typeid(qe::IAsyncDeleteFileService));
    if (spLocator->IsContains(type))
        return spLocator->Get<qe::IAsyncDeleteFileService>();
    if (spLocator->IsContains(type, kConverterDeleteServiceName))
        return spLocator->Get<qe::IAsyncDeleteFileService>(kConverterDeleteServiceName);
    return SmartPtr<qe::IAsyncDeleteFileService>();
}

CHttpClientChannelFactory::CHttpClientChannelFactory(CSessionParameters const& parameters,
                                                     zemclienttransport::IKWBClientTransport* pTransport,
                                                     SmartPtr<qe::IServiceLocator> const& spLocator)
    : m_pTransport(pTransport), m_parameters(parameters), m_spLocator(spLocator)
{
}

CHttpClientChannelFactory::~CHttpClientChannelFactory() = default;

SmartPtr<IRequestChannel> CHttpClientChannelFactory::CreateChannel(CEndpointPort const& port)
{
    return CreateChannel(port, std::wstring());
}

SmartPtr<IRequestChannel> CHttpClientChannelFactory::CreateChannel(CEndpointPort const& port,
                                                                   std::wstring const& taskId)
{
    TLock lock(GetLock());
    zemclienttransport::CKWBTransportContext const context = m_pTransport->GetTransport();
    SmartPtr<IRequestChannel> const channel(
        context.m_spReach
            ? new CHttpClientRequestChannel(m_parameters, port, context.m_spLocator, taskId, context.m_spReach)
            : new CHttpClientRequestChannel(m_parameters, port, context.m_spLocator, taskId, context.m_pTransport));
    SmartPtr<qe::IAsyncDeleteFileService> const deleteService = ConverterDeleteService(m_spLocator);
    SmartPtr<IConverterMessages> const converter(new CZlibConverterMessages(m_spLocator, kConverterArchiverSize));
    return SmartPtr<IRequestChannel>(new CConvertMessageRequestChannel(channel, converter, deleteService));
}

void CHttpClientChannelFactory::SetSessionEvent(HANDLE event, qe::CGuid const& sessionGuid)
{
    TLock lock(GetLock());
    // The transport keeps a duplicate of its own: a second one made here
    // would have no owner and leak.
    m_pTransport->SetSessionListener(event, sessionGuid);
}

void CHttpClientChannelFactory::Dispose()
{
    TLock lock(GetLock());
    m_spLocator = SmartPtr<qe::IServiceLocator>();
}

} // namespace velix::network
