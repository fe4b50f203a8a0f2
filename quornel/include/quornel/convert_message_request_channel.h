#pragma once
// A request channel that gzip-compresses the file attachments of compressed
// requests on their way out and decompresses those of the reply, around the
// next request channel. The channel factory wraps every request channel in
// one; the life cycle is the next channel's.

#include <cstdint>

#include "ko/smart_ptr.h"
#include "quornel/communication_object.h"
#include "quornel/converter_messages.h"
#include "quornel/request_channel.h"

namespace qe {
struct IAsyncDeleteFileService;
}

namespace velix::network {

class CConvertMessageRequestChannel : public CCommunicationObject<IRequestChannel> {
public:
    // Next channel and converter are required ("spNextRequestChannel",
    // "spConverterMessages"); the file-deletion service may be empty.
    CConvertMessageRequestChannel(SmartPtr<IRequestChannel> const& spNextRequestChannel,
                                  SmartPtr<IConverterMessages> const& spConverterMessages,
                                  SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService);
    ~CConvertMessageRequestChannel() override;

    // A compressed request runs under this channel's lock from conversion to
    // the converted reply; the reply is decompressed whatever its own header
    // says, since the server answers a compressed request in kind.
    SmartPtr<velix::messaging::IMessage> Request(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage,
                                        AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state) override;
    SmartPtr<IAsyncHandle> BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage) override;
    // Decompresses only a reply whose own header reads "true".
    SmartPtr<velix::messaging::IMessage> EndRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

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
    SmartPtr<IRequestChannel> m_spNextRequestChannel;
    SmartPtr<IConverterMessages> m_spConverterMessages;
    SmartPtr<qe::IAsyncDeleteFileService> m_spDeleteFileService;
};

} // namespace velix::network
