#include "saffen/post_message_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/catch_all.h"
#include "platform/host_path.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "quornel/channel_factory.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "quornel/stream_factories.h"

namespace VelixServer {

namespace {

using velix::IAsyncHandle;
using velix::messaging::IMessage;
using velix::network::CEndpointPort;
using velix::network::IReplyChannel;
using velix::network::IRequestChannel;
using velix::network::IRequestContext;
using velix::network::ISession;

char const kPostReply[] = "[VelixServer::CPostMessageService::Post] reply";
char const kPostSession[] = "[VelixServer::CPostMessageService::Post] session";
char const kSendReply[] = "[VelixServer::CPostMessageService::SendReply]";
char const kReplySent[] = "[VelixServer::CPostMessageService::OnReplySent]";
char const kSendMessage[] = "[VelixServer::CPostMessageService::SendMessage]";
char const kMessageSent[] = "[VelixServer::CPostMessageService::OnMessageSent]";

// The action names the message in a trace; its body may hold anything and
// never goes there.
std::wstring ActionOf(SmartPtr<IMessage> const& spMessage)
{
    try {
        return spMessage->GetHeaders()->GetWellKnownHeaders().GetAction();
    } VELIX_CATCH_ALL {
        return L"";
    }
}

std::wstring SessionOf(SmartPtr<ISession> const& spSession)
{
    try {
        return spSession->GetSessionParameters().GetSessionGuid().toString();
    } VELIX_CATCH_ALL {
        return L"";
    }
}

// A second name of a posted file, removed once nothing reads through it.
class CFileHold {
public:
    explicit CFileHold(std::wstring path) : m_path(std::move(path)) {}
    ~CFileHold()
    {
        std::error_code ignored;
        std::filesystem::remove(platform::HostPathFromWindows(m_path), ignored);
    }
    CFileHold(CFileHold const&) = delete;
    CFileHold& operator=(CFileHold const&) = delete;
    std::wstring const& Path() const { return m_path; }

private:
    std::wstring const m_path;
};

// A file stream over the hold; it and its clones keep the hold.
class CHeldFileStream final : public velix::data::IFileReadStream {
public:
    explicit CHeldFileStream(std::shared_ptr<CFileHold> hold)
        : m_hold(std::move(hold)), m_file(velix::data::CreateFileReadStream(m_hold->Path()))
    {
    }
    std::uint64_t GetSize() override { return m_file->GetSize(); }
    void Reset() override { m_file->Reset(); }
    std::uint64_t Read(void* buffer, std::uint64_t count) override { return m_file->Read(buffer, count); }
    SmartPtr<velix::data::IReadStream> Clone() override
    {
        return SmartPtr<velix::data::IReadStream>(static_cast<velix::data::IFileReadStream*>(new CHeldFileStream(m_hold)));
    }
    void Dispose() override { m_file->Dispose(); }
    std::wstring GetFileName() override { return m_file->GetFileName(); }
    void Close() override { m_file->Close(); }
    void SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService> const& service) override
    {
        m_file->SetAsyncDeleteFileService(service);
    }

private:
    std::shared_ptr<CFileHold> const m_hold;
    SmartPtr<velix::data::IFileReadStream> const m_file;
};

bool RefuseAttachment(velix::messaging::CItemAttachmentImpl const&) { return false; }

// A posted message's files are read only once its send starts, on the
// service's thread, and the poster may delete them as soon as Post returns
// (the temporary files of its workflow): the message goes with a hold of its
// own on each file, another name of the same file in its folder, which is
// removed once the message has gone. A file that can be held neither by a
// link nor by a copy travels as it is.
SmartPtr<IMessage> HoldFiles(SmartPtr<IMessage> const& spMessage)
{
    IMessage::CMessageAttachments const& attachments = spMessage->GetAttachments();
    bool files = false;
    for (std::uint64_t i = 0; i < attachments.GetCount() && !files; ++i) {
        SmartPtr<velix::data::IFileReadStream> file;
        files = velix::data::QueryFileReadStream(attachments.GetAt(i).GetStream(), file) && file;
    }
    if (!files)
        return spMessage;
    velix::messaging::HeaderFilter headers;
    IMessage::AttachmentFilter none;
    none.Add(&RefuseAttachment);
    SmartPtr<IMessage> const held = spMessage->Clone(headers, none);
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        IMessage::CItemAttachment const& attachment = attachments.GetAt(i);
        SmartPtr<velix::data::IReadStream> const stream = attachment.GetStream();
        SmartPtr<velix::data::IFileReadStream> file;
        if (!velix::data::QueryFileReadStream(stream, file) || !file) {
            held->GetAttachments().Add(attachment.GetName(), stream);
            continue;
        }
        std::wstring const source = file->GetFileName();
        std::wstring const hold = source + L"." + qe::CGuid().toString() + L".post";
        std::filesystem::path const from = platform::HostPathFromWindows(source);
        std::filesystem::path const to = platform::HostPathFromWindows(hold);
        std::error_code failed;
        std::filesystem::create_hard_link(from, to, failed);
        if (failed) {
            failed.clear();
            std::filesystem::copy_file(from, to, failed);
        }
        if (failed) {
            held->GetAttachments().Add(attachment.GetName(), stream);
            continue;
        }
        held->GetAttachments().Add(attachment.GetName(),
                                   SmartPtr<velix::data::IReadStream>(static_cast<velix::data::IFileReadStream*>(
                                       new CHeldFileStream(std::make_shared<CFileHold>(hold)))));
    }
    return held;
}

// The exception being handled, in the trace.
void TraceCurrent(qe::CTraceObject const& trace, char const* context)
{
    try {
        throw;
    } catch (std::exception const& e) {
        trace.WriteTraceEx(context, e);
    } VELIX_CATCH_ALL {
        trace.WriteTrace(qe::ITraceService::Exception, "%s Exception\n%s\n", context, "unknown exception");
    }
}

} // namespace

// What the poster, the thread and the transport's completions share. Started
// sends hold it, so it outlives the service object when they end late.
class CPostMessageService::CCore : public std::enable_shared_from_this<CCore> {
public:
    struct CItem {
        SmartPtr<IReplyChannel> replyChannel;
        SmartPtr<ISession> session;
        std::optional<CEndpointPort> port;
        SmartPtr<IMessage> message;
    };

    CCore(SmartPtr<qe::ITraceService> spTrace, std::size_t capacity, std::uint32_t drainLimitMs)
        : m_trace(std::move(spTrace)), m_capacity(capacity), m_drainLimitMs(drainLimitMs)
    {
    }

    qe::CTraceObject const& Trace() const { return m_trace; }

    bool HoldsReply(IReplyChannel const* channel)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replies.count(channel) != 0;
    }

    // False when the message is refused: the queue is full or closed.
    bool Push(CItem item, std::size_t& waiting, bool& closed)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            closed = m_closed;
            waiting = m_queue.size();
            if (m_closed || m_queue.size() >= m_capacity)
                return false;
            if (item.replyChannel)
                m_replies.insert(item.replyChannel.get());
            m_queue.push_back(std::move(item));
        }
        m_changed.notify_all();
        return true;
    }

    // The thread's loop: starts one send after the other until stopped.
    void Run()
    {
        CItem item;
        while (Pop(item)) {
            // Nothing may leave the thread: it would end the process.
            try {
                if (item.replyChannel)
                    StartReply(item);
                else
                    StartMessage(item);
            } VELIX_CATCH_ALL {
                TraceCurrent(m_trace, "[VelixServer::CPostMessageService::Run]");
            }
            item = CItem();
        }
    }

    // Closes the queue, waits for the drain, stops the thread's loop and
    // hands back what was never started.
    std::deque<CItem> Drain(std::size_t& unfinished)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.wait_for(lock, std::chrono::milliseconds(m_drainLimitMs),
                           [this] { return m_queue.empty() && m_started == 0; });
        m_stopped = true;
        unfinished = m_started;
        std::deque<CItem> dropped;
        dropped.swap(m_queue);
        for (CItem const& item : dropped)
            if (item.replyChannel)
                m_replies.erase(m_replies.find(item.replyChannel.get()));
        lock.unlock();
        m_changed.notify_all();
        return dropped;
    }

    // Serialises Dispose against itself and the destructor.
    std::mutex& DisposeLock() { return m_disposeLock; }

private:
    // One started reply: what the transport's completion needs to end it.
    // The channel's callback holds it until the completion has run.
    class CStartedReply final : public virtual SmartPtrObj {
    public:
        CStartedReply(std::shared_ptr<CCore> core, SmartPtr<IReplyChannel> channel, SmartPtr<IRequestContext> context,
                      std::wstring action)
            : m_core(std::move(core)), m_channel(std::move(channel)), m_context(std::move(context)),
              m_action(std::move(action))
        {
        }

        // The one who ends the send: the completion, or the starter when
        // the start failed.
        bool Claim() { return !m_claimed.exchange(true); }

        void OnSent(SmartPtr<IAsyncHandle> handle)
        {
            if (!Claim())
                return;
            try {
                m_context->EndReply(handle);
            } VELIX_CATCH_ALL {
                m_core->Trace().WriteTrace(qe::ITraceService::Exception,
                                           "%s the reply %ls did not reach the requester\n", kReplySent,
                                           m_action.c_str());
                TraceCurrent(m_core->Trace(), kReplySent);
            }
            m_core->Finish(m_channel, kReplySent);
        }

    private:
        std::shared_ptr<CCore> m_core;
        SmartPtr<IReplyChannel> m_channel;
        SmartPtr<IRequestContext> m_context;
        std::wstring m_action;
        std::atomic<bool> m_claimed{false};
    };

    // One started message to a client, the same way.
    class CStartedMessage final : public virtual SmartPtrObj {
    public:
        CStartedMessage(std::shared_ptr<CCore> core, SmartPtr<IRequestChannel> channel, std::wstring action,
                        std::wstring session)
            : m_core(std::move(core)), m_channel(std::move(channel)), m_action(std::move(action)),
              m_session(std::move(session))
        {
        }

        bool Claim() { return !m_claimed.exchange(true); }

        void OnSent(SmartPtr<IAsyncHandle> handle)
        {
            if (!Claim())
                return;
            try {
                // The client's answer tells the poster nothing it waits for.
                m_channel->EndRequest(handle);
            } VELIX_CATCH_ALL {
                m_core->Trace().WriteTrace(qe::ITraceService::Exception,
                                           "%s the message %ls did not reach the client of session %ls\n",
                                           kMessageSent, m_action.c_str(), m_session.c_str());
                TraceCurrent(m_core->Trace(), kMessageSent);
            }
            m_core->Finish(m_channel, kMessageSent);
        }

    private:
        std::shared_ptr<CCore> m_core;
        SmartPtr<IRequestChannel> m_channel;
        std::wstring m_action;
        std::wstring m_session;
        std::atomic<bool> m_claimed{false};
    };

    // The next message, counted as started before the lock goes so that a
    // drain never sees it neither waiting nor started; false once stopped.
    bool Pop(CItem& item)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
        if (m_stopped)
            return false;
        item = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_started;
        return true;
    }

    // A started send has ended, well or not: its channel is done with.
    template <class Channel>
    void Finish(SmartPtr<Channel> const& channel, char const* context)
    {
        if (channel) {
            try {
                channel->CloseIfOpened();
            } VELIX_CATCH_ALL {
                TraceCurrent(m_trace, context);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_started;
            // Only once it is closed: until then the channel is held.
            if constexpr (std::is_same_v<Channel, IReplyChannel>) {
                if (channel)
                    m_replies.erase(m_replies.find(channel.get()));
            }
        }
        m_changed.notify_all();
    }

    void StartReply(CItem const& item)
    {
        std::wstring const action = ActionOf(item.message);
        SmartPtr<CStartedReply> started;
        try {
            SmartPtr<IRequestContext> const context = smart_cast<IRequestContext>(item.replyChannel);
            if (!context)
                qe::Guard::ThrowArgumentException(L"spReplyChannel",
                                                  QE_THROW_PLACE("VelixServer::CPostMessageService::SendReply"));
            started = SmartPtr<CStartedReply>(new CStartedReply(shared_from_this(), item.replyChannel, context, action));
            velix::AsyncCallback callback;
            callback.Add(std::make_pair(started, &CStartedReply::OnSent));
            context->BeginReply(item.message, callback, SmartPtr<SmartPtrObj>());
            return;
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception, "%s the reply %ls could not be sent\n", kSendReply,
                               action.c_str());
            TraceCurrent(m_trace, kSendReply);
        }
        // Nothing will come back for it.
        if (!started || started->Claim())
            Finish(item.replyChannel, kSendReply);
    }

    void StartMessage(CItem const& item)
    {
        std::wstring const action = ActionOf(item.message);
        std::wstring const session = SessionOf(item.session);
        SmartPtr<IRequestChannel> channel;
        SmartPtr<CStartedMessage> started;
        try {
            channel = item.session->GetRequestChannelFactory()->CreateChannel(*item.port);
            channel->Open();
            started = SmartPtr<CStartedMessage>(new CStartedMessage(shared_from_this(), channel, action, session));
            velix::AsyncCallback callback;
            callback.Add(std::make_pair(started, &CStartedMessage::OnSent));
            channel->BeginRequest(item.message, callback, SmartPtr<SmartPtrObj>());
            return;
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               "%s the message %ls could not be sent to port %ls of session %ls\n", kSendMessage,
                               action.c_str(), item.port->GetName().c_str(), session.c_str());
            TraceCurrent(m_trace, kSendMessage);
        }
        if (!started || started->Claim())
            Finish(channel, kSendMessage);
    }

    qe::CTraceObject const m_trace;
    std::size_t const m_capacity;
    std::uint32_t const m_drainLimitMs;
    std::mutex m_disposeLock;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CItem> m_queue;
    // The reply channels posted to and not yet done with, queued or started.
    std::multiset<IReplyChannel const*> m_replies;
    std::size_t m_started = 0;
    bool m_closed = false;
    bool m_stopped = false;
};

CPostMessageService::CPostMessageService(SmartPtr<qe::ITraceService> spTrace)
    : CPostMessageService(std::move(spTrace), kDefaultCapacity, kDefaultDrainLimitMs)
{
}

CPostMessageService::CPostMessageService(SmartPtr<qe::ITraceService> spTrace, std::size_t capacity,
                                         std::uint32_t drainLimitMs)
    : m_core(std::make_shared<CCore>(std::move(spTrace), capacity, drainLimitMs))
{
    std::shared_ptr<CCore> const core = m_core;
    m_worker = std::thread([core] { core->Run(); });
}

CPostMessageService::~CPostMessageService()
{
    try {
        Dispose();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CPostMessageService::Post(SmartPtr<IReplyChannel> const& spReplyChannel, SmartPtr<IMessage> const& spReply)
{
    if (!spReplyChannel)
        qe::Guard::ThrowNullArgumentException(L"spReplyChannel",
                                              QE_THROW_PLACE("VelixServer::CPostMessageService::Post"));
    if (!spReply)
        qe::Guard::ThrowNullArgumentException(L"spReply", QE_THROW_PLACE("VelixServer::CPostMessageService::Post"));
    std::size_t waiting = 0;
    bool closed = false;
    if (m_core->Push(CCore::CItem{spReplyChannel, SmartPtr<ISession>(), std::nullopt, spReply}, waiting, closed))
        return;
    if (closed)
        m_core->Trace().WriteTrace(qe::ITraceService::Error, "%s the service is disposed; the reply %ls was dropped\n",
                                   kPostReply, ActionOf(spReply).c_str());
    else
        m_core->Trace().WriteTrace(qe::ITraceService::Error,
                                   "%s %zu messages wait already; the reply %ls was dropped\n", kPostReply, waiting,
                                   ActionOf(spReply).c_str());
}

void CPostMessageService::Post(SmartPtr<ISession> const& spSession, CEndpointPort const& port,
                               SmartPtr<IMessage> const& spMessage)
{
    if (!spSession)
        qe::Guard::ThrowNullArgumentException(L"spSession", QE_THROW_PLACE("VelixServer::CPostMessageService::Post"));
    if (!spMessage)
        qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE("VelixServer::CPostMessageService::Post"));
    std::size_t waiting = 0;
    bool closed = false;
    if (m_core->Push(CCore::CItem{SmartPtr<IReplyChannel>(), spSession, port, HoldFiles(spMessage)}, waiting, closed))
        return;
    if (closed)
        m_core->Trace().WriteTrace(qe::ITraceService::Error,
                                   "%s the service is disposed; the message %ls to session %ls was dropped\n",
                                   kPostSession, ActionOf(spMessage).c_str(), SessionOf(spSession).c_str());
    else
        m_core->Trace().WriteTrace(qe::ITraceService::Error,
                                   "%s %zu messages wait already; the message %ls to session %ls was dropped\n",
                                   kPostSession, waiting, ActionOf(spMessage).c_str(), SessionOf(spSession).c_str());
}

bool CPostMessageService::HoldsReply(SmartPtr<IReplyChannel> const& spReplyChannel)
{
    return spReplyChannel && m_core->HoldsReply(spReplyChannel.get());
}

void CPostMessageService::Dispose()
{
    std::lock_guard<std::mutex> serial(m_core->DisposeLock());
    if (!m_worker.joinable())
        return;
    std::size_t unfinished = 0;
    std::deque<CCore::CItem> dropped = m_core->Drain(unfinished);
    if (!dropped.empty())
        m_core->Trace().WriteTrace(qe::ITraceService::Error,
                                   "[VelixServer::CPostMessageService::Dispose] %zu messages were never sent\n",
                                   dropped.size());
    if (unfinished != 0)
        m_core->Trace().WriteTrace(qe::ITraceService::Warning,
                                   "[VelixServer::CPostMessageService::Dispose] %zu started sends had not ended\n",
                                   unfinished);
    m_worker.join();
    // Dropped replies leave their requests unanswered; their channels go
    // with this thread's references, after the thread has stopped.
    dropped.clear();
}

} // namespace VelixServer
