#pragma once
// A reply channel, and the request context it hands out, that decompresses
// the file attachments of a compressed request from the server and
// gzip-compresses those of a compressed reply, around the next reply channel.
// The channel listener wraps every accepted reply channel in one. It serves
// one request: the context and the converted request stay for its life.

#include <cstdint>

#include "ko/smart_ptr.h"
#include "quornel/communication_object.h"
#include "quornel/converter_messages.h"
#include "quornel/reply_channel.h"

namespace qe {
struct IAsyncDeleteFileService;
}

namespace velix::network {

class CConvertMessageReplyChannel : public CCommunicationObject<IReplyChannel>, public IRequestContext {
public:
    // Next channel and converter are required ("spNextReplyChannel",
    // "spConverterMessages"); the file-deletion service may be empty.
    CConvertMessageReplyChannel(SmartPtr<IReplyChannel> const& spNextReplyChannel,
                                SmartPtr<IConverterMessages> const& spConverterMessages,
                                SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService);
    ~CConvertMessageReplyChannel() override;

    // The context handed out is this object; an empty context from the next
    // channel raises the request-context error.
    SmartPtr<IRequestContext> ReceiveRequest() override;
    SmartPtr<IAsyncHandle> BeginReceiveRequest(AsyncCallback const& callback,
                                               SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginReceiveRequest() override;
    SmartPtr<IRequestContext> EndReceiveRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

    // Before a request was received each raises the request-context error.
    void Reply(SmartPtr<velix::messaging::IMessage> const& spReply) override;
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply,
                                      AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply) override;
    void EndReply(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;
    // A compressed request is decompressed once; later calls give the same copy.
    SmartPtr<velix::messaging::IMessage> GetRequestMessage() override;

    // Events, Open, Close and the state are the next channel's.
    Event& GetClosedEvent() override;
    Event& GetClosingEvent() override;
    Event& GetOpenedEvent() override;
    Event& GetOpeningEvent() override;
    void Open() override;
    void Close() override;
    // The converter is told first, then the next channel.
    void CloseIfOpened() override;
    std::int32_t GetState() override;

private:
    SmartPtr<IRequestContext> RequiredContext(char const* function);
    SmartPtr<velix::messaging::IMessage> Outgoing(SmartPtr<velix::messaging::IMessage> const& spReply);

    SmartPtr<IReplyChannel> m_spNextReplyChannel;
    SmartPtr<IRequestContext> m_spRequestContext;
    SmartPtr<velix::messaging::IMessage> m_spConvertedRequest;
    SmartPtr<qe::IAsyncDeleteFileService> m_spDeleteFileService;
    SmartPtr<IConverterMessages> m_spConverterMessages;
};

} // namespace velix::network
