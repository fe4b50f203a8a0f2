#include "quornel/convert_message_request_channel.h"

#include "ko/lock.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::network {

namespace {

using velix::messaging::IMessage;

char const kRequestChannelConstructor[] = "velix::network::CConvertMessageRequestChannel::CConvertMessageRequestChannel";

SmartPtr<IRequestChannel> const& RequiredRequestChannel(SmartPtr<IRequestChannel> const& spChannel)
{
    if (!spChannel)
        qe::Guard::ThrowNullArgumentException(L"spNextRequestChannel", QE_THROW_PLACE(kRequestChannelConstructor));
    return spChannel;
}

SmartPtr<IConverterMessages> const& RequiredRequestConverter(SmartPtr<IConverterMessages> const& spConverter)
{
    if (!spConverter)
        qe::Guard::ThrowNullArgumentException(L"spConverterMessages", QE_THROW_PLACE(kRequestChannelConstructor));
    return spConverter;
}

// A null message is the next channel's to refuse.
bool CompressedRequest(SmartPtr<IMessage> const& spMessage) { return spMessage && IsCompressedMessage(*spMessage); }

} // namespace

CConvertMessageRequestChannel::CConvertMessageRequestChannel(
    SmartPtr<IRequestChannel> const& spNextRequestChannel, SmartPtr<IConverterMessages> const& spConverterMessages,
    SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService)
    : m_spNextRequestChannel(RequiredRequestChannel(spNextRequestChannel)),
      m_spConverterMessages(RequiredRequestConverter(spConverterMessages)), m_spDeleteFileService(spDeleteFileService)
{
}

CConvertMessageRequestChannel::~CConvertMessageRequestChannel() = default;

SmartPtr<IMessage> CConvertMessageRequestChannel::Request(SmartPtr<IMessage> const& spMessage)
{
    if (!CompressedRequest(spMessage))
        return m_spNextRequestChannel->Request(spMessage);
    TLock lock(GetLock());
    SmartPtr<IMessage> const converted = m_spConverterMessages->ConvertOutgoing(spMessage);
    SmartPtr<IMessage> const reply = m_spNextRequestChannel->Request(converted);
    ReleaseFileAttachments(*converted, m_spDeleteFileService);
    if (!reply)
        return reply;
    SmartPtr<IMessage> const result = m_spConverterMessages->ConvertIncoming(reply);
    ReleaseFileAttachments(*reply, m_spDeleteFileService);
    return result;
}

SmartPtr<IAsyncHandle> CConvertMessageRequestChannel::BeginRequest(SmartPtr<IMessage> const& spMessage,
                                                                   AsyncCallback const& callback,
                                                                   SmartPtr<SmartPtrObj> const& state)
{
    if (!CompressedRequest(spMessage))
        return m_spNextRequestChannel->BeginRequest(spMessage, callback, state);
    SmartPtr<IMessage> converted;
    {
        TLock lock(GetLock());
        converted = m_spConverterMessages->ConvertOutgoing(spMessage);
        ReleaseFileAttachments(*converted, m_spDeleteFileService);
    }
    // The callback may run on this thread inside the call; it must find the lock free.
    return m_spNextRequestChannel->BeginRequest(converted, callback, state);
}

SmartPtr<IAsyncHandle> CConvertMessageRequestChannel::BeginRequest(SmartPtr<IMessage> const& spMessage)
{
    if (!CompressedRequest(spMessage))
        return m_spNextRequestChannel->BeginRequest(spMessage);
    TLock lock(GetLock());
    SmartPtr<IMessage> const converted = m_spConverterMessages->ConvertOutgoing(spMessage);
    ReleaseFileAttachments(*converted, m_spDeleteFileService);
    return m_spNextRequestChannel->BeginRequest(converted);
}

SmartPtr<IMessage> CConvertMessageRequestChannel::EndRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    TLock lock(GetLock());
    SmartPtr<IMessage> const reply = m_spNextRequestChannel->EndRequest(spAsyncHandle);
    if (!CompressedRequest(reply))
        return reply;
    SmartPtr<IMessage> const result = m_spConverterMessages->ConvertIncoming(reply);
    ReleaseFileAttachments(*reply, m_spDeleteFileService);
    return result;
}

ICommunicationObject::Event& CConvertMessageRequestChannel::GetClosedEvent()
{
    TLock lock(GetLock());
    return m_spNextRequestChannel->GetClosedEvent();
}

ICommunicationObject::Event& CConvertMessageRequestChannel::GetClosingEvent()
{
    TLock lock(GetLock());
    return m_spNextRequestChannel->GetClosingEvent();
}

ICommunicationObject::Event& CConvertMessageRequestChannel::GetOpenedEvent()
{
    TLock lock(GetLock());
    return m_spNextRequestChannel->GetOpenedEvent();
}

ICommunicationObject::Event& CConvertMessageRequestChannel::GetOpeningEvent()
{
    TLock lock(GetLock());
    return m_spNextRequestChannel->GetOpeningEvent();
}

void CConvertMessageRequestChannel::Open()
{
    TLock lock(GetLock());
    m_spNextRequestChannel->Open();
}

void CConvertMessageRequestChannel::Close()
{
    TLock lock(GetLock());
    m_spNextRequestChannel->Close();
}

void CConvertMessageRequestChannel::CloseIfOpened()
{
    m_spConverterMessages->Cancel();
    m_spNextRequestChannel->CloseIfOpened();
}

std::int32_t CConvertMessageRequestChannel::GetState()
{
    TLock lock(GetLock());
    return m_spNextRequestChannel->GetState();
}

} // namespace velix::network
