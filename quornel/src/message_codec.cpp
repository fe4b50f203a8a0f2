#include "quornel/message_codec.h"

#include <string>

#include "ko/critical_section.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"
#include "streams.h"

namespace velix::data {

namespace {

char const kEncoderExecute[] = "velix::data::CMessageEncoder::Execute";
char const kDecoderExecute[] = "velix::data::CMessageDecoder::Execute";

class CMessageEncoder final : public IMessageEncoder {
public:
    CMessageEncoder(SmartPtr<ICSPMultiplexerFactories> const& multiplexerFactories,
                    SmartPtr<IStreamFactories> const& streamFactories)
        : m_multiplexerFactories(multiplexerFactories), m_streamFactories(streamFactories)
    {
    }

    SmartPtr<ICSPMultiplexer> Execute(SmartPtr<velix::messaging::IMessage> const& spMessage) override
    {
        TLock const guard(m_lock);
        ko::CoInitializeEx const com;
        if (!spMessage)
            qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE(kEncoderExecute));

        SmartPtr<ICSPMultiplexer> const multiplexer = m_multiplexerFactories->CreateMultiplexer(m_streamFactories);

        xml::pdocument document;
        document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
        spMessage->Serialize(document);
        // Our own string streams take the UTF-16LE bytes as they are: the
        // envelope is the largest item of most messages, and a wide text
        // between the markup and its bytes would take twice their room.
        SmartPtr<IReadStream> envelope;
        if (dynamic_cast<CStreamFactories*>(m_streamFactories.get()))
            envelope = SmartPtr<IReadStream>(
                static_cast<IStringReadStream*>(new CStringStream(document.get_xml_utf16le())));
        else
            envelope = SmartPtr<IReadStream>(m_streamFactories->CreateStringReadStream(document.get_xml_text()));
        multiplexer->AddItem(kEnvelopeItemName, envelope);

        auto& attachments = spMessage->GetAttachments();
        for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
            auto const& attachment = attachments.GetAt(i);
            SmartPtr<IReadStream> stream = attachment.GetStream();
            // A received empty item has no stream; it travels on as an empty
            // item, so that whatever was decoded can be sent again.
            if (!stream)
                stream = SmartPtr<IReadStream>(m_streamFactories->CreateMemoryReadStream(nullptr, 0));
            multiplexer->AddItem(attachment.GetName(), stream);
            // The multiplexer opens the file again when it reads it; until
            // then no file handle is held per attachment.
            SmartPtr<IFileReadStream> file;
            if (QueryFileReadStream(stream, file) && file)
                file->Close();
        }
        return multiplexer;
    }

private:
    TCriticalSection m_lock;
    SmartPtr<ICSPMultiplexerFactories> m_multiplexerFactories;
    SmartPtr<IStreamFactories> m_streamFactories;
};

class CMessageDecoder final : public IMessageDecoder {
public:
    explicit CMessageDecoder(SmartPtr<velix::messaging::IMessagingFactories> const& factories)
        : m_factories(factories)
    {
    }

    SmartPtr<velix::messaging::IMessage> Execute(SmartPtr<ICSPDemultiplexer> const& spCSPDemultiplexer) override
    {
        TLock const guard(m_lock);
        ko::CoInitializeEx const com;
        if (!spCSPDemultiplexer)
            qe::Guard::ThrowNullArgumentException(L"spCSPDemultiplexer", QE_THROW_PLACE(kDecoderExecute));

        SmartPtr<CItemDemultiplexer> const envelopeItem = spCSPDemultiplexer->GetItem(std::wstring(kEnvelopeItemName));
        SmartPtr<IReadStream> const data = envelopeItem->GetData();
        // An envelope item without data carries no stream at all: there is no
        // text to read, so it is no envelope.
        if (!data)
            qe::Guard::ThrowInvalidOperationException(L"xml::element(MessageFormat_Envelope)",
                                                      LoadResourceString(velix::msg::EnvelopeNotValid),
                                                      QE_THROW_PLACE(kDecoderExecute));
        SmartPtr<IStringReadStream> const text(data);

        xml::pdocument document;
        auto const* const own = dynamic_cast<CStringStream const*>(text.get());
        bool const parsed = own ? document.put_xml_utf16le(own->Bytes().data(), own->Bytes().size())
                                : document.put_xml_text(text->GetString());
        if (!parsed)
            qe::Guard::ThrowInvalidOperationException(L"doc.put_xml", LoadResourceString(velix::msg::EnvelopeNotValid),
                                                      QE_THROW_PLACE(kDecoderExecute));
        xml::pnode const envelope = document >> xml::element(L"Envelope");
        if (!envelope.valid())
            qe::Guard::ThrowInvalidOperationException(L"xml::element(MessageFormat_Envelope)",
                                                      LoadResourceString(velix::msg::EnvelopeNotValid),
                                                      QE_THROW_PLACE(kDecoderExecute));

        SmartPtr<velix::messaging::IMessage> const message = m_factories->CreateMessage(envelope);
        auto& attachments = message->GetAttachments();
        for (unsigned long long i = 0; i < spCSPDemultiplexer->GetCount(); ++i) {
            SmartPtr<CItemDemultiplexer> const item = spCSPDemultiplexer->GetItem(i);
            std::wstring const name = item->GetName();
            if (name != kEnvelopeItemName)
                attachments.Add(name, item->GetData());
        }
        return message;
    }

private:
    TCriticalSection m_lock;
    SmartPtr<velix::messaging::IMessagingFactories> m_factories;
};

} // namespace

SmartPtr<IMessageEncoder> CreateMessageEncoder(SmartPtr<ICSPMultiplexerFactories> const& spMultiplexerFactories,
                                               SmartPtr<IStreamFactories> const& spStreamFactories)
{
    SmartPtr<IStreamFactories> const streamFactories = spStreamFactories ? spStreamFactories : CreateStreamFactories();
    SmartPtr<ICSPMultiplexerFactories> const multiplexerFactories =
        spMultiplexerFactories ? spMultiplexerFactories : CreateCSPMultiplexerFactories(streamFactories, std::wstring());
    return SmartPtr<IMessageEncoder>(new CMessageEncoder(multiplexerFactories, streamFactories));
}

SmartPtr<IMessageDecoder> CreateMessageDecoder(SmartPtr<velix::messaging::IMessagingFactories> const& spFactories)
{
    return SmartPtr<IMessageDecoder>(
        new CMessageDecoder(spFactories ? spFactories : velix::messaging::CreateMessagingFactories()));
}

} // namespace velix::data
