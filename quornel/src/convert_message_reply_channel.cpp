/*
 * Sits in front of another reply channel and converts compressed messages on their way in and out,
 * letting other messages through untouched. The object is both the channel and the request context
 * it hands out: a receive stores the next channel's context and returns this object, whose reply
 * and message calls then go to the stored context. A receive must therefore succeed before any of
 * those calls, which throw without a context. Only one context is held at a time, and a further
 * receive replaces it. The object's lock guards this state, though a few calls run outside it on
 * purpose.
 */
#include "quornel/convert_message_reply_channel.h"

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::network {

namespace {

using velix::messaging::IMessage;

// Both argument checks below run on behalf of the constructor, so they report it as the place of
// the throw.
char const kConstructor[] = "velix::network::CConvertMessageReplyChannel::CConvertMessageReplyChannel";

// Returns its own argument so that the check can stand in the constructor's initializer list,
// ahead of the member that stores the pointer.
SmartPtr<IReplyChannel> const& RequiredChannel(SmartPtr<IReplyChannel> const& spChannel)
{
    if (!spChannel)
        qe::Guard::ThrowNullArgumentException(L"spNextReplyChannel", QE_THROW_PLACE(kConstructor));
    return spChannel;
}

SmartPtr<IConverterMessages> const& RequiredConverter(SmartPtr<IConverterMessages> const& spConverter)
{
    if (!spConverter)
        qe::Guard::ThrowNullArgumentException(L"spConverterMessages", QE_THROW_PLACE(kConstructor));
    return spConverter;
}

// A null message counts as not compressed, so callers pass it on unconverted instead of
// dereferencing it.
bool Compressed(SmartPtr<IMessage> const& spMessage) { return spMessage && IsCompressedMessage(*spMessage); }

[[noreturn]] void ThrowNoContext(char const* function)
{
    qe::Guard::ThrowException(named_value("CConvertMessageReplyChannel error", std::wstring(L"RequestContext is null")),
                              QE_THROW_PLACE(function));
}

} // namespace

// The next channel and the converter are required, as later calls use them without a test. The
// delete service is stored unchecked and only handed on to ReleaseFileAttachments.
CConvertMessageReplyChannel::CConvertMessageReplyChannel(SmartPtr<IReplyChannel> const& spNextReplyChannel,
                                                         SmartPtr<IConverterMessages> const& spConverterMessages,
                                                         SmartPtr<qe::IAsyncDeleteFileService> const& spDeleteFileService)
    : m_spNextReplyChannel(RequiredChannel(spNextReplyChannel)), m_spDeleteFileService(spDeleteFileService),
      m_spConverterMessages(RequiredConverter(spConverterMessages))
{
}

CConvertMessageReplyChannel::~CConvertMessageReplyChannel() = default;

SmartPtr<IRequestContext> CConvertMessageReplyChannel::ReceiveRequest()
{
    // The lock stays held while the next channel receives, so the other locking methods wait on
    // other threads until this returns.
    TLock lock(GetLock());
    m_spRequestContext = m_spNextReplyChannel->ReceiveRequest();
    // The member has already been overwritten here, so after this throw no earlier context is left
    // and a following Reply throws too.
    if (!m_spRequestContext)
        ThrowNoContext("velix::network::CConvertMessageReplyChannel::ReceiveRequest");
    // The cast picks the request context side of this object, so the caller's replies come back
    // through the conversion here.
    return SmartPtr<IRequestContext>(static_cast<IRequestContext*>(this));
}

SmartPtr<IAsyncHandle> CConvertMessageReplyChannel::BeginReceiveRequest(AsyncCallback const& callback,
                                                                        SmartPtr<SmartPtrObj> const& state)
{
    // Without the lock (the next channel never changes): the next channel
    // runs the callback at once, on this thread, and the callback may take
    // the lock of a channel that takes this one after its own.
    return m_spNextReplyChannel->BeginReceiveRequest(callback, state);
}

// With no callback to run, this form can keep the lock during the call. The context is stored only
// in EndReceiveRequest.
SmartPtr<IAsyncHandle> CConvertMessageReplyChannel::BeginReceiveRequest()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->BeginReceiveRequest();
}

// The handle goes unchanged to the next channel, which issued it in BeginReceiveRequest.
SmartPtr<IRequestContext> CConvertMessageReplyChannel::EndReceiveRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    TLock lock(GetLock());
    m_spRequestContext = m_spNextReplyChannel->EndReceiveRequest(spAsyncHandle);
    if (!m_spRequestContext)
        ThrowNoContext("velix::network::CConvertMessageReplyChannel::EndReceiveRequest");
    return SmartPtr<IRequestContext>(static_cast<IRequestContext*>(this));
}

// Call with the lock held. The pointer is returned by value, so the caller's copy stays usable
// after the lock is released, even if another receive replaces the member. The function name makes
// the error point to the calling method.
SmartPtr<IRequestContext> CConvertMessageReplyChannel::RequiredContext(char const* function)
{
    if (!m_spRequestContext)
        ThrowNoContext(function);
    return m_spRequestContext;
}

// Call with the lock held and a reply that is not null; Compressed ensures the latter. The release
// works on the converted message here, whereas GetRequestMessage releases on the message it
// received.
SmartPtr<IMessage> CConvertMessageReplyChannel::Outgoing(SmartPtr<IMessage> const& spReply)
{
    SmartPtr<IMessage> const converted = m_spConverterMessages->ConvertOutgoing(spReply);
    ReleaseFileAttachments(*converted, m_spDeleteFileService);
    return converted;
}

void CConvertMessageReplyChannel::Reply(SmartPtr<IMessage> const& spReply)
{
    TLock lock(GetLock());
    SmartPtr<IRequestContext> const context = RequiredContext("velix::network::CConvertMessageReplyChannel::Reply");
    // A null or uncompressed reply reaches the context exactly as given.
    context->Reply(Compressed(spReply) ? Outgoing(spReply) : spReply);
}

SmartPtr<IAsyncHandle> CConvertMessageReplyChannel::BeginReply(SmartPtr<IMessage> const& spReply,
                                                               AsyncCallback const& callback,
                                                               SmartPtr<SmartPtrObj> const& state)
{
    // Declared outside the block so that both pointers outlive the lock and the final call needs
    // no member.
    SmartPtr<IRequestContext> context;
    SmartPtr<IMessage> reply = spReply;
    {
        TLock lock(GetLock());
        context = RequiredContext("velix::network::CConvertMessageReplyChannel::BeginReply");
        // The conversion stays inside the lock; only the sending is moved out of it.
        if (Compressed(spReply))
            reply = Outgoing(spReply);
    }
    // The transport may complete the reply on its thread at once; its
    // callback may come back here.
    return context->BeginReply(reply, callback, state);
}

// No callback is passed that could come back here, so the lock can cover the whole call.
SmartPtr<IAsyncHandle> CConvertMessageReplyChannel::BeginReply(SmartPtr<IMessage> const& spReply)
{
    TLock lock(GetLock());
    SmartPtr<IRequestContext> const context = RequiredContext("velix::network::CConvertMessageReplyChannel::BeginReply");
    return context->BeginReply(Compressed(spReply) ? Outgoing(spReply) : spReply);
}

void CConvertMessageReplyChannel::EndReply(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    TLock lock(GetLock());
    // The context that began the reply must still be the stored one, since the handle is passed to
    // whichever context is held now.
    RequiredContext("velix::network::CConvertMessageReplyChannel::EndReply")->EndReply(spAsyncHandle);
}

SmartPtr<IMessage> CConvertMessageReplyChannel::GetRequestMessage()
{
    TLock lock(GetLock());
    SmartPtr<IMessage> const request =
        RequiredContext("velix::network::CConvertMessageReplyChannel::GetRequestMessage")->GetRequestMessage();
    // Null and uncompressed requests leave here, so the code below can dereference the request.
    if (!Compressed(request))
        return request;
    if (!m_spConvertedRequest) {
        m_spConvertedRequest = m_spConverterMessages->ConvertIncoming(request);
        ReleaseFileAttachments(*request, m_spDeleteFileService);
    }
    return m_spConvertedRequest;
}

// This and the next three methods return the next channel's own event, so handlers are attached
// there. The lock covers fetching the reference, not its later use by the caller.
ICommunicationObject::Event& CConvertMessageReplyChannel::GetClosedEvent()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->GetClosedEvent();
}

ICommunicationObject::Event& CConvertMessageReplyChannel::GetClosingEvent()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->GetClosingEvent();
}

ICommunicationObject::Event& CConvertMessageReplyChannel::GetOpenedEvent()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->GetOpenedEvent();
}

ICommunicationObject::Event& CConvertMessageReplyChannel::GetOpeningEvent()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->GetOpeningEvent();
}

void CConvertMessageReplyChannel::Open()
{
    TLock lock(GetLock());
    m_spNextReplyChannel->Open();
}

// Waits for the lock, and so for a running receive or conversion, and does not cancel the
// converter as CloseIfOpened does.
void CConvertMessageReplyChannel::Close()
{
    TLock lock(GetLock());
    m_spNextReplyChannel->Close();
}

void CConvertMessageReplyChannel::CloseIfOpened()
{
    // No lock is taken: conversions run with it held, so waiting for it would hold Cancel back
    // until the conversion had already ended. The same goes for a receive in progress on the next
    // channel.
    m_spConverterMessages->Cancel();
    m_spNextReplyChannel->CloseIfOpened();
}

// No state is kept here; the answer is the next channel's, and it may be delayed while another
// thread holds the lock.
std::int32_t CConvertMessageReplyChannel::GetState()
{
    TLock lock(GetLock());
    return m_spNextReplyChannel->GetState();
}

} // namespace velix::network
