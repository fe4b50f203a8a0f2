#pragma once
// A message as the one CSP stream that travels and back: the envelope XML as
// the string item "MessageEnvelope" (UTF-16LE, no byte-order mark), then
// every attachment as an item under its name, its data type given by its
// stream's face.
//
// Each encoder and each decoder runs one call at a time; calls of two threads
// on one object wait for each other.

#include "ko/smart_ptr.h"
#include "quornel/csp_container.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

namespace velix::data {

// The item that carries the envelope.
inline constexpr wchar_t kEnvelopeItemName[] = L"MessageEnvelope";

struct IMessageEncoder : virtual SmartPtrObj {
    // A multiplexer over the envelope and the message's attachment streams,
    // at its first byte; it holds those streams until it goes. File
    // attachments are closed once added: the multiplexer opens them again as
    // it reads. No message raises the null-argument error "spMessage".
    virtual SmartPtr<ICSPMultiplexer> Execute(SmartPtr<velix::messaging::IMessage> const& spMessage) = 0;
};

struct IMessageDecoder : virtual SmartPtrObj {
    // The message of a demultiplexer that received a whole stream: the
    // envelope found by name wherever it stands, every other item attached in
    // arrival order with its data stream (shared with the demultiplexer).
    // Errors: "spCSPDemultiplexer" (null argument); "GetItem" (no envelope);
    // a bad cast when the envelope came as file or memory data; "doc.put_xml"
    // when its text is no XML; "xml::element(MessageFormat_Envelope)" when no
    // "Envelope" element stands at its top or it carries no text at all.
    virtual SmartPtr<velix::messaging::IMessage> Execute(SmartPtr<ICSPDemultiplexer> const& spCSPDemultiplexer) = 0;
};

// Empty stream factories become new ones; empty multiplexer factories become
// ones over those stream factories and an empty temporary folder.
SmartPtr<IMessageEncoder> CreateMessageEncoder(SmartPtr<ICSPMultiplexerFactories> const& spMultiplexerFactories,
                                               SmartPtr<IStreamFactories> const& spStreamFactories);
// Empty messaging factories become new ones.
SmartPtr<IMessageDecoder> CreateMessageDecoder(SmartPtr<velix::messaging::IMessagingFactories> const& spFactories);

} // namespace velix::data
