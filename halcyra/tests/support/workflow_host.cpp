// The workflow test host: the real runtime, registries, dispatcher, task
// contexts, object model, journal and messaging, with a client on the
// messaging library's own reply channels.

#include "workflow_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "../wait_until.h"
#include "channel_dispatcher_core.h"
#include "dbc/types.h"
#include "dorvel/connection_manager.h"
#include "drumlet/dependency_property.h"
#include "drumlet/factories.h"
#include "drumlet/runtime_services.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "halcyra/velix_program.h"
#include "halcyra/velix_session_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "qe/async_delete_file_service.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "quornel/client_transport.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_codec.h"
#include "quornel/message_headers.h"
#include "quornel/reply_channel.h"
#include "quornel/server/handle_smart_ptr.h"
#include "quornel/session.h"
#include "quornel/stream_factories.h"
#include "recording_trace.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/task_context.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "saffen/log_services.h"
#include "saffen/merge_service.h"
#include "saffen/post_message_service.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "testsupport/pg_cluster.h"
#include "saffen/ua_confirm_service.h"
#include "text_helpers.h"
#include "tiberan/access_folder_service.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/file_system_service.h"
#include "tiberan/ua_log_service.h"
#include "ua_cashe_service.h"
#include "ua_notice_dispatch_service.h"

namespace halcyra_test {

namespace {

namespace messaging = velix::messaging;
namespace network = velix::network;

// Each host uses this one id, child hosts included. GetSelfSessionId answers with it, and the
// constructor opens a journal session under it; the records of parent and child do not meet,
// because a child's journal has a database of its own.
std::wstring const kSelfSession = L"5e1f0000-0000-4000-8000-00000000a001";
// A Windows path, which the decoder, the communication manager and the merge service are given as
// their folder. Its counterpart on the machine running the tests is the c/tmp directory that the
// constructor makes under the machine root.
std::wstring const kFolder = L"C:\\tmp\\";

// Runs for each host that is built and again on each Send, so both registrations have to bear
// being repeated.
void RegisterXmlFactories()
{
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    network::RegisterEndpointAddressXmlFactory();
}

std::string ReadAll(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::string bytes;
    // Reads in blocks of 16384 bytes and stops at the first read that gives nothing; a short read
    // just goes round again. 40000 bytes that come in full blocks arrive as 16384, 16384 and 7232,
    // then 0. The stream must therefore report its end with 0, which is why attachments, possibly
    // file streams, are read by their size in Work instead.
    char buffer[1 << 14];
    for (std::uint64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Decodes a complete envelope held in memory. Attachments of the result may be file streams, so a
// caller that is done with the message passes it to DeleteAttachmentFiles, as Work does.
SmartPtr<messaging::IMessage> Decode(std::string const& bytes)
{
    SmartPtr<velix::data::ICSPDemultiplexer> const demux = velix::data::CreateCSPDemultiplexer(nullptr, kFolder);
    demux->Write(bytes.data(), bytes.size());
    return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
}

// The real server-information service; only this server's own tracking
// session, which the server's start-up would open, is given by the host.
class CHostServer final : public Halcyra::CHalcyra {
public:
    explicit CHostServer(SmartPtr<qe::ITraceService> trace) : Halcyra::CHalcyra(std::move(trace)) {}
    std::wstring GetSelfSessionId() override { return kSelfSession; }
    // The test's link stands in for the server's own parent link.
    SmartPtr<network::ISession> GetParentSession() override
    {
        // The pointer is copied under the lock, so the caller's copy keeps the session alive even
        // if SetParent replaces it a moment later on another thread.
        std::lock_guard lock(m_parentLock);
        return m_parent;
    }
    void SetParent(SmartPtr<network::ISession> session)
    {
        std::lock_guard lock(m_parentLock);
        // Swapped, not assigned: the former session ends up in the parameter, which is destroyed
        // after the lock guard. Whatever runs when the last reference to a session goes thus runs
        // with m_parentLock free.
        std::swap(m_parent, session);
    }

private:
    std::mutex m_parentLock;
    SmartPtr<network::ISession> m_parent;
};

// The task manager as far as the session activities reach it: the agents
// that connected.
class CTaskRecorder final : public VelixServer::ITaskManagerService {
public:
    // The one call that is accepted, and its argument is dropped. Each of the others raises
    // through Absent, so a schema that strays into the task manager fails with the name of the
    // call it made.
    void OnClientConnected(std::wstring const&) override {}
    TasksUpdatedEvent& GetTasksUpdatedEvent() override { Absent("GetTasksUpdatedEvent"); }
    std::uint32_t GetRepeatPeriod() override { Absent("GetRepeatPeriod"); }
    void Start() override { Absent("Start"); }
    std::list<CTaskInfo> GetTasks() override { Absent("GetTasks"); }
    CTaskInfo GetTask(std::wstring const&) override { Absent("GetTask"); }
    void AddTask(std::wstring const&, CTaskInfo const&) override { Absent("AddTask"); }
    void AddTasks(std::wstring const&, std::list<CTaskInfo> const&) override { Absent("AddTasks"); }
    void RemoveTask(std::wstring const&, std::wstring const&) override { Absent("RemoveTask"); }
    void RemoveTasks(std::wstring const&, TaskIdList const&) override { Absent("RemoveTasks"); }
    void CancelTask(std::wstring const&, std::wstring const&, std::wstring const&) override { Absent("CancelTask"); }
    void CancelTasks(std::wstring const&, TaskIdList const&, std::wstring const&) override { Absent("CancelTasks"); }
    void CancelTaskItem(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        Absent("CancelTaskItem");
    }
    void CancelTaskItems(std::wstring const&, ItemIdList const&, std::wstring const&) override
    {
        Absent("CancelTaskItems");
    }

private:
    // Being noreturn lets the overrides that have a result, such as GetTask or GetRepeatPeriod,
    // consist of this call alone with no value to make up.
    [[noreturn]] static void Absent(char const* what)
    {
        throw EGeneric(named_value("Text", std::string(what) + " is not offered by the workflow test host"));
    }
};

// The computer as a child server sees itself: another domain account, the
// rest of the machine as it is.
class CChildSystem final : public qe::INtSystemService {
public:
    CChildSystem(SmartPtr<qe::INtSystemService> machine, std::wstring sid)
        : m_machine(std::move(machine)), m_sid(new qe::CSid(sid))
    {
    }
    SmartPtr<qe::CSid> GetUserSID() override { return m_machine->GetUserSID(); }
    std::wstring GetUserNameW() override { return m_machine->GetUserNameW(); }
    SmartPtr<qe::CSid> GetThreadUserSid() const override { return m_machine->GetThreadUserSid(); }
    SmartPtr<qe::CSid> GetComputerSID(std::wstring const& name, bool domainAccount) override
    {
        return m_machine->GetComputerSID(name, domainAccount);
    }
    SmartPtr<qe::CSid> GetComputerSID() override { return m_machine->GetComputerSID(); }
    // The one answer that differs from the machine's. GetComputerSID still goes to the machine in
    // both its forms, also when it is asked for the domain account, so code that is to see the
    // child's identity has to come through here.
    SmartPtr<qe::CSid> GetDomainComputerSID() override { return m_sid; }
    std::wstring GetModuleDirectory(std::wstring const& moduleName) const override
    {
        return m_machine->GetModuleDirectory(moduleName);
    }
    eOSVersion GetOSVersion() const override { return m_machine->GetOSVersion(); }
    std::wstring GetComputerNameW() override { return m_machine->GetComputerNameW(); }
    std::wstring GetNetBiosComputerName() override { return m_machine->GetNetBiosComputerName(); }
    std::wstring GetDomainName() override { return m_machine->GetDomainName(); }
    void Restart(ULONG timeout, int force, wchar_t* message, ULONG reason) override
    {
        m_machine->Restart(timeout, force, message, reason);
    }
    void Shutdown(ULONG timeout, int force, wchar_t* message, ULONG reason) override
    {
        m_machine->Shutdown(timeout, force, message, reason);
    }

private:
    SmartPtr<qe::INtSystemService> m_machine;
    SmartPtr<qe::CSid> m_sid;
};

} // namespace

std::wstring NewSession() { return qe::CGuid::Generate()->toString(); }

SmartPtr<Velix::CDependencyProperty> ValueProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata, false);
}

void DeleteAttachmentFiles(messaging::IMessage& message)
{
    for (std::uint64_t i = 0; i < message.GetAttachments().GetCount(); ++i) {
        SmartPtr<velix::data::IReadStream> const stream = message.GetAttachments().GetAt(i).GetStream();
        // Attachments held in memory have no file and are passed over; only a file stream has
        // something to remove.
        if (auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get())) {
            std::wstring const name = file->GetFileName();
            // The name is read first and the stream closed next, so that the file is no longer
            // open when it is removed. The name is a Windows path and has to be translated for the
            // file system.
            file->Close();
            // With an error code remove does not throw, so a file that is already gone does not
            // keep the remaining attachments from being cleaned up.
            std::error_code ignored;
            std::filesystem::remove(platform::HostPathFromWindows(name), ignored);
        }
    }
}

// The client's side of the messaging: the reply channels hand their replies
// to it; it decodes each with the library's codec and completes (or fails)
// the channel from a thread of its own, as a real transport does. It also
// hears each channel's close.
class CClientTransport final : public zemclienttransport::IKWBClientTransport {
public:
    CClientTransport() : m_worker([this] { Work(); }) {}
    ~CClientTransport() override
    {
        {
            std::lock_guard lock(m_lock);
            // Set under the lock, so the worker cannot miss it between testing its condition and
            // going to sleep. Replies already queued are still worked off: the loop in Work ends
            // only when the queue is empty.
            m_stop = true;
            m_changed.notify_all();
        }
        m_worker.join();
    }

    void Watch(std::wstring const& messageId, SmartPtr<network::IReplyChannel> const& channel)
    {
        {
            std::lock_guard lock(m_lock);
            // The channel is entered under two of its interfaces, because OnClosed is given it as
            // a communication object and SendReply as a transport reply channel. The two pointers
            // may hold different addresses for one object, so neither map can stand in for the
            // other.
            m_channels[static_cast<network::ICommunicationObject*>(channel.get())] = messageId;
            if (auto* const transport = dynamic_cast<network::ITransportReplyChannel*>(channel.get()))
                m_byTransport[transport] = messageId;
            m_replies[messageId];
        }
        // Subscribed after the maps are filled, so that a close that comes at once finds its
        // message id, and outside the lock, so that m_lock is not held while the event is being
        // changed.
        channel->GetClosedEvent().Add(std::make_pair(this, &CClientTransport::OnClosed));
    }

    void OnClosed(SmartPtr<network::ICommunicationObject> object)
    {
        std::lock_guard lock(m_lock);
        // A channel from before the last Forget is no longer in the map; its close then leaves no
        // record and merely wakes the waiters.
        auto const found = m_channels.find(object.get());
        if (found != m_channels.end())
            m_replies[found->second].closed = true;
        m_changed.notify_all();
    }

    ClientReply Wait(std::wstring const& messageId)
    {
        std::unique_lock lock(m_lock);
        // Returns at the first of three outcomes: answered, closed without an answer, or failed by
        // Fail. A caller that needs a reply therefore checks answered and does not take the return
        // for one.
        bool const done = m_changed.wait_for(lock, kHostWait, [&] {
            // Indexing creates the entry, so waiting for an id that was never sent is no error in
            // itself: it runs to the cap and fails the test there.
            ClientReply const& reply = m_replies[messageId];
            return reply.answered || reply.closed || reply.failed;
        });
        EXPECT_TRUE(done) << "neither a reply nor a close for " << Narrow(messageId);
        // Copied while the lock is still held, since the worker may go on changing the entry, for
        // instance for a second reply on the same channel.
        return m_replies[messageId];
    }

    // The channel's close, which may follow the reply.
    bool WaitClosed(std::wstring const& messageId)
    {
        std::unique_lock lock(m_lock);
        // Needed beside Wait, which may return on the answer before the close has been recorded. A
        // timeout gives false and no test failure, so a test can also use this to show that a
        // channel stayed open.
        return m_changed.wait_for(lock, kHostWait, [&] { return m_replies[messageId].closed; });
    }

    void Fail(std::uint32_t code)
    {
        std::lock_guard lock(m_lock);
        // Stays in force for later replies until it is set to 0. Work reads it as it takes a reply
        // off the queue, so replies already queued are failed too.
        m_failWith = code;
    }

    void Forget()
    {
        // The locals are declared before the lock guard and so destroyed after it: the old records
        // are swapped into them and freed with m_lock released. A reply that arrives later for a
        // forgotten channel is filed under its own RelatesTo, since the channel's id is gone.
        std::map<std::wstring, ClientReply> replies;
        std::map<network::ICommunicationObject*, std::wstring> channels;
        std::map<network::ITransportReplyChannel*, std::wstring> byTransport;
        std::lock_guard lock(m_lock);
        m_replies.swap(replies);
        m_channels.swap(channels);
        m_byTransport.swap(byTransport);
    }

    void SendReply(std::wstring const&, SmartPtr<velix::data::IReadStream> const& stream,
                   SmartPtr<network::ITransportReplyChannel> const& channel, std::uint16_t) override
    {
        // The stream is emptied on the sender's thread and before the lock is taken, so a slow
        // read holds up nobody else. The channel is kept alive by the queue entry and hears its
        // outcome from the worker, not from inside this call.
        std::string bytes = ReadAll(stream);
        std::lock_guard lock(m_lock);
        m_queue.emplace_back(std::move(bytes), channel);
        m_changed.notify_all();
    }
    void Send(SmartPtr<velix::data::IReadStream> const&, SmartPtr<network::ITransportRequestChannel> const&,
              std::uint16_t) override
    {
        // Marks the test as failed and drops the request, so a request sent this way shows up at
        // once and not as a timeout somewhere else.
        ADD_FAILURE() << "the workflow test host's client takes no requests from the server";
    }
    void SetSessionOptions(qe::CGuid const&, zemclienttransport::ClientTimeouts const&,
                           std::vector<std::uint8_t> const&, std::uint16_t) override
    {
    }
    void StartPing(qe::CGuid const&) override {}
    void StopPing(qe::CGuid const&) override {}
    void SetSessionListener(HANDLE, qe::CGuid const&) override {}
    SmartPtr<zemclienttransport::IKWBClientListener> GetListener() override { return {}; }
    zemclienttransport::CKWBTransportContext GetTransport() override { return {this, {}}; }

private:
    void Work()
    {
        for (;;) {
            std::pair<std::string, SmartPtr<network::ITransportReplyChannel>> item;
            std::uint32_t failWith = 0;
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                // The wait ended, so an empty queue can only mean that m_stop is set. With replies
                // left the loop goes on, even while stopping.
                if (m_queue.empty())
                    return;
                item = std::move(m_queue.front());
                m_queue.pop_front();
                failWith = m_failWith;
            }
            // A reply belongs to the request of its channel: one passed on
            // from a server below carries that exchange's RelatesTo.
            std::wstring request;
            {
                std::lock_guard lock(m_lock);
                auto const found = m_byTransport.find(item.second.get());
                if (found != m_byTransport.end())
                    request = found->second;
            }
            if (failWith != 0) {
                std::wstring relatesTo = request;
                try {
                    // The reply is decoded here just to find an id when the channel is not known;
                    // for a watched channel the bytes are not looked at.
                    if (relatesTo.empty())
                        relatesTo = Decode(item.first)->GetHeaders()->GetWellKnownHeaders().GetRelatesTo();
                } catch (std::exception const& e) {
                    ADD_FAILURE() << "a reply did not decode: " << e.what();
                }
                {
                    std::lock_guard lock(m_lock);
                    m_replies[relatesTo].failed = true;
                }
                // Called with m_lock free. If the channel closes itself in this call, OnClosed
                // runs on this very thread and takes m_lock, which is not recursive, so holding it
                // here would deadlock.
                item.second->OnError(failWith);
            } else {
                try {
                    SmartPtr<messaging::IMessage> const reply = Decode(item.first);
                    auto const& known = reply->GetHeaders()->GetWellKnownHeaders();
                    std::vector<std::pair<std::wstring, std::string>> attachments;
                    for (std::uint64_t i = 0; i < reply->GetAttachments().GetCount(); ++i) {
                        auto const& attachment = reply->GetAttachments().GetAt(i);
                        SmartPtr<velix::data::IReadStream> const stream = attachment.GetStream();
                        // As many bytes as the stream says it holds: a file
                        // stream does not report its end by itself.
                        std::string content(static_cast<std::size_t>(stream->GetSize()), '\0');
                        // Fills the buffer through as many short reads as it takes. A read of 0
                        // before the announced size ends the loop, and the rest of the content
                        // stays zero bytes.
                        for (std::size_t at = 0; at < content.size();) {
                            std::uint64_t const n = stream->Read(content.data() + at, content.size() - at);
                            if (n == 0)
                                break;
                            at += static_cast<std::size_t>(n);
                        }
                        attachments.emplace_back(attachment.GetName(), std::move(content));
                    }
                    // The contents are copied by now, and the files go before the entry is marked
                    // answered, so a test woken by this reply does not find them lying in the
                    // folder.
                    DeleteAttachmentFiles(*reply);
                    {
                        std::lock_guard lock(m_lock);
                        ClientReply& entry = m_replies[request.empty() ? known.GetRelatesTo() : request];
                        entry.answered = true;
                        // Counted, not just flagged: a second reply to the same request overwrites
                        // action, body and attachments, but leaves replies at 2 for a test to
                        // notice.
                        ++entry.replies;
                        entry.action = known.GetAction();
                        entry.body = reply->GetBody();
                        entry.attachments = std::move(attachments);
                        entry.envelope = item.first;
                    }
                    // The entry is complete before the channel is told, so a close that follows
                    // from this call cannot wake a waiter that would then see no answer. As with
                    // OnError above, m_lock is free here.
                    item.second->OnComplete();
                } catch (std::exception const& e) {
                    ADD_FAILURE() << "a reply did not decode: " << e.what();
                    // No entry is marked in this case, so whoever waits for the reply returns when
                    // the channel closes or when the cap runs out.
                    item.second->OnError(1);
                }
            }
            // The entry was changed above without a signal; this one wakes the waiters, after the
            // channel has been told. Taking the lock first keeps the signal from falling between a
            // waiter's test and its sleep.
            std::lock_guard lock(m_lock);
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<std::string, SmartPtr<network::ITransportReplyChannel>>> m_queue;
    std::map<std::wstring, ClientReply> m_replies;
    // The keys of both maps are addresses used for identity alone and are not followed. If a
    // channel is gone and a new one gets its address, Watch replaces the old id.
    std::map<network::ICommunicationObject*, std::wstring> m_channels;
    std::map<network::ITransportReplyChannel*, std::wstring> m_byTransport;
    // 0 means that replies are delivered; any other value is passed to the channel's OnError.
    std::uint32_t m_failWith = 0;
    bool m_stop = false;
    // Must stay the last member: the thread starts in the constructor and at once uses the lock,
    // the condition and the queue, which have to be built before it.
    std::thread m_worker;
};

// How each instance ended, by instance id.
class CEndings final : public virtual SmartPtrObj {
public:
    // The two handlers differ in the third value, false for an instance that completed and true
    // for one that was terminated, and in the error text. Record fills in the id that is left
    // empty here.
    void OnCompleted(SmartPtr<Velix::CVelixRuntime>, Velix::CInstanceCompletedEventArgs& args)
    {
        Record(args.GetInstanceID(), InstanceEnd{L"", true, false, L"", args.GetOutputProperties()});
    }
    void OnTerminated(SmartPtr<Velix::CVelixRuntime>, Velix::CInstanceTerminatedEventArgs& args)
    {
        Record(args.GetInstanceID(),
               InstanceEnd{L"", true, true, args.GetErrorDescription(), args.GetOutputProperties()});
    }

    InstanceEnd Wait(_GUID const& id)
    {
        // Brought into the same text form that Record uses for its keys, so that the two can be
        // compared as strings.
        std::wstring const key = qe::CGuid(id).toString();
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, kHostWait, [&] { return m_byId.count(key) > 0; }))
            << "instance " << Narrow(key) << " did not end";
        auto const found = m_byId.find(key);
        // After a timeout the test has already been marked as failed; it goes on with a default
        // InstanceEnd instead of following an invalid iterator.
        return found == m_byId.end() ? InstanceEnd{} : found->second;
    }
    InstanceEnd WaitMessage(std::wstring const& messageId)
    {
        std::unique_lock lock(m_lock);
        // Works for instances whose output properties hold the request under Message; others can
        // be waited for by instance id only. If several instances carried the same request, the
        // one that ended last is returned, while Requests lists them all.
        EXPECT_TRUE(m_changed.wait_for(lock, kHostWait, [&] { return m_byMessage.count(messageId) > 0; }))
            << "the instance of request " << Narrow(messageId) << " did not end";
        auto const found = m_byMessage.find(messageId);
        return found == m_byMessage.end() ? InstanceEnd{} : found->second;
    }
    std::vector<InstanceEnd> Requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    void Forget()
    {
        // Swapped into locals declared before the guard, so the output properties, and with them
        // any messages they refer to, are released after the lock is.
        std::map<std::wstring, InstanceEnd> byId;
        std::map<std::wstring, InstanceEnd> byMessage;
        std::vector<InstanceEnd> requests;
        std::lock_guard lock(m_lock);
        m_byId.swap(byId);
        m_byMessage.swap(byMessage);
        m_requests.swap(requests);
    }

private:
    void Record(_GUID const& id, InstanceEnd end)
    {
        std::wstring messageId;
        auto const message = end.outputs.find(L"Message");
        // The property may be absent, empty or something other than an object, and the cast
        // pointer may still be null. Each of these leaves messageId empty, and the ending is then
        // filed under the instance id alone.
        if (message != end.outputs.end() && message->second.has_value() && message->second.is_object()) {
            if (auto const request = value_cast<SmartPtr<messaging::IMessage>>(message->second))
                messageId = request->GetHeaders()->GetWellKnownHeaders().GetMessageID();
        }
        end.id = qe::CGuid(id).toString();
        // Taken after the message has been examined, so no message code runs under this lock. The
        // maps and the list change together, so a waiter woken by message id finds the same ending
        // under the instance id.
        std::lock_guard lock(m_lock);
        if (!messageId.empty()) {
            m_byMessage[messageId] = end;
            m_requests.push_back(end);
        }
        m_byId[end.id] = end;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::wstring, InstanceEnd> m_byId;
    std::map<std::wstring, InstanceEnd> m_byMessage;
    std::vector<InstanceEnd> m_requests;
};

// Tells waiters that the model deleted an object. The model fires with its
// own lock held: a waiter looks at the model outside this lock.
class CDeletions final : public virtual SmartPtrObj {
public:
    void OnDeleted(SmartPtr<Rix::CRixObject>&)
    {
        std::lock_guard lock(m_lock);
        // Which object went is not noted: waiters ask the model for their own key and use the
        // count only to tell that something has changed.
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitGone(Rix::IRix& model, Rix::CObjectKey const& key)
    {
        // One deadline for the whole loop; a wait renewed on each round could go on without end
        // while other objects keep being deleted.
        auto const until = std::chrono::steady_clock::now() + kHostWait;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(m_lock);
                // Read before the model is asked, so no deletion is missed. Say seen is 4 and the
                // object is still there, but goes just before the wait begins: the count is then
                // 5, the condition holds at once and the model is asked again.
                seen = m_count;
            }
            // Asked with m_lock free. The deleting thread holds the model's lock and then wants
            // m_lock in OnDeleted; holding m_lock while entering the model would take the two in
            // the opposite order and could deadlock.
            if (!model.TrySelect(key))
                return true;
            std::unique_lock lock(m_lock);
            if (!m_changed.wait_until(lock, until, [&] { return m_count != seen; }))
                return false;
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_count = 0;
};

// The order of the members matters: after the destructor's body they are destroyed from last to
// first, so the machine root, declared first, outlasts the model, the services and the database
// whose files may lie under it.
class CWorkflowHost::CImpl {
public:
    explicit CImpl(HostOptions const& options);
    ~CImpl();

    // Services built on the locator find their partners there, while code that asks the runtime,
    // such as ServiceLocatorOf, looks among its services. Registering one object in both keeps the
    // two views the same.
    void Both(qe::TypeInfo const& type, SmartPtr<qe::IService> const& service)
    {
        locator->Add(type, service);
        runtime->AddService(type, service);
    }
    // Takes over a newly made object and puts it into the model as its base type. The typed
    // pointer it returns refers to the same object, so callers can still set fields, as
    // AddAgentUnder does with the host name.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    // Only a host without a parent owns the machine root.
    std::unique_ptr<platform::ScopedMachineRoot> root;
    std::wstring domain;
    SmartPtr<quornel_test::CRecordingTrace> trace{new quornel_test::CRecordingTrace};
    SmartPtr<qe::CServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<CEndings> endings{new CEndings};
    // Before the model, which calls it until it goes.
    SmartPtr<CDeletions> deletions{new CDeletions};
    SmartPtr<Rix::IRix> rix;
    SmartPtr<CHostServer> server;
    SmartPtr<Velix::RuntimeHighloadService> highload{new Velix::RuntimeHighloadService};
    SmartPtr<network::ICommunicationManager> manager;
    SmartPtr<Halcyra::CVelixSessionInfoService> sessions;
    std::unique_ptr<testsupport::PgDatabaseTest> database;
    SmartPtr<qe::IServiceLocator> dbLocator;
    SmartPtr<Dorvel::IDBConnectionManagerService> pool;
    SmartPtr<VelixServer::ITrackingService> journal;
    SmartPtr<VelixServer::CVelixEventLogService> eventLogs;
    SmartPtr<VelixServer::CVelixServerEventLogService> serverLogs;
    SmartPtr<VelixServer::CVelixUaLogService> alertLogs;
    SmartPtr<Halcyra::CUaCasheServiceCore> alertCache;
    SmartPtr<VelixServer::CPostMessageService> post;
    SmartPtr<qe::CAsyncDeleteFileServiceCore> deleter;
    SmartPtr<CClientTransport> client{new CClientTransport};
    SmartPtr<Halcyra::CChannelDispatcherCore> dispatcher;
    Rix::CObjectKey self = Rix::g_NullKey;
    std::wstring hostName;
    Rix::CObjectKey parentKey = Rix::g_NullKey;
    // Not owned, and null for a host without a parent. Building a host further down walks these
    // pointers up the chain, so the hosts above must still exist at that time.
    CWorkflowHost* parentHost = nullptr;
};

namespace {

// The journal's schema files, loaded into a fresh database of the program's
// private cluster.
void LoadJournalSchema(std::string const& database)
{
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(VELIX_DORVEL_SCHEMA_DIR))
        if (entry.is_regular_file() && entry.path().extension() == ".sql")
            files.push_back(entry.path());
    // A directory is listed in no particular order, while later files may build on earlier ones.
    // The order is that of text, not of numbers: 10.sql would load before 2.sql, so numbered names
    // need leading zeros.
    std::sort(files.begin(), files.end());
    for (auto const& file : files) {
        std::string text;
        {
            std::FILE* const in = std::fopen(file.c_str(), "rb");
            ASSERT_TRUE(in) << file;
            char buffer[1 << 14];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
                text.append(buffer, n);
            std::fclose(in);
        }
        bool ok = false;
        testsupport::PgCluster::Get().Psql(database, text, &ok);
        // A failed assertion leaves this function only. The constructor that called it goes on,
        // with the test already marked as failed and the remaining files not loaded.
        ASSERT_TRUE(ok) << "the schema file " << file << " did not load";
    }
}

} // namespace

CWorkflowHost::CImpl::CImpl(HostOptions const& options)
{
    RegisterXmlFactories();
    // A child host works on its parent's machine root, with the joined domain and the temporary
    // folder already there. The parent therefore has to be built before the child and destroyed
    // after it.
    if (!options.parent) {
        root = std::make_unique<platform::ScopedMachineRoot>();
        EXPECT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        std::filesystem::create_directories(root->Path() + "/c/tmp");
    }
    // Read after the join above; in a child host this is the domain its parent joined, so all
    // hosts of a chain give the same DomainSid.
    domain = platform::SidToString(platform::CurrentDomain()->sid.data());

    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
    runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L""));
    runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
    // Subscribed well before StartRuntime, so that no instance can end without being recorded.
    runtime->GetInstanceCompletedEvent().Add(std::make_pair(endings.get(), &CEndings::OnCompleted));
    runtime->GetInstanceTerminatedEvent().Add(std::make_pair(endings.get(), &CEndings::OnTerminated));

    SmartPtr<qe::INtSystemService> system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    if (options.parent)
        system = SmartPtr<qe::INtSystemService>(new CChildSystem(system, options.computerSid));
    Both(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
    rix = Rix::CreateRix(SmartPtr<qe::IServiceLocator>(locator));
    rix->GetEvents()->OnDeleted()->Add(std::make_pair(deletions.get(), &CDeletions::OnDeleted));
    Both(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    server = SmartPtr<CHostServer>(new CHostServer(SmartPtr<qe::ITraceService>(trace)));
    Both(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
    // The same object is registered under the runtime's own service category and under its public
    // interface, so a change made through one is seen through the other.
    runtime->AddService(typeid(Velix::IRuntimeService), Velix::CVelixRuntime::RuntimeHighloadServiceCategory,
                        SmartPtr<qe::IService>(highload));
    Both(typeid(Velix::IRuntimeHighloadService), SmartPtr<qe::IService>(highload));
    manager = network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(locator), kFolder,
                                                  network::CCommunicationTimeout(60, 60, 60, 60, 1024, 1024, 180, 60));
    Both(typeid(network::ICommunicationManagerService),
         SmartPtr<qe::IService>(network::CreateCommunicationManagerService(manager)));
    sessions = SmartPtr<Halcyra::CVelixSessionInfoService>(
        new Halcyra::CVelixSessionInfoService(SmartPtr<qe::IServiceLocator>(locator)));
    Both(typeid(velix::networkwraper::IVelixSessionTrackingService), SmartPtr<qe::IService>(sessions));
    Both(typeid(VelixServer::ITaskManagerService), SmartPtr<qe::IService>(new CTaskRecorder));
    Both(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new Tiberan::CorbiskService()));
    // The services the session schemas' later steps reach: the answers'
    // merge, the posting of notices, and (with the database) the loading of
    // collected event logs.
    Both(typeid(VelixServer::IMergeService), SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(kFolder)));
    post = SmartPtr<VelixServer::CPostMessageService>(
        new VelixServer::CPostMessageService(SmartPtr<qe::ITraceService>(trace)));
    Both(typeid(VelixServer::IPostMessageService), SmartPtr<qe::IService>(post));
    deleter = SmartPtr<qe::CAsyncDeleteFileServiceCore>(
        new qe::CAsyncDeleteFileServiceCore(SmartPtr<qe::IServiceLocator>(locator), true));
    Both(typeid(qe::IAsyncDeleteFileService), SmartPtr<qe::IService>(deleter));

    // Everything in this block exists only with the journal. Without it these pointers stay null,
    // which is why the destructor, AddSession, Psql and ReconnectDatabase test for them.
    if (options.journal) {
        // A child server's database is its own, beside its parent's.
        database = options.parent ? std::make_unique<testsupport::PgDatabaseTest>(
                                        "_" + Narrow(options.computerSid.substr(options.computerSid.rfind(L'-') + 1)))
                                  : std::make_unique<testsupport::PgDatabaseTest>();
        // Loaded before the pool connects and before any service is made on the database, so that
        // the tables are there for the first statement.
        LoadJournalSchema(database->Name());
        testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
        // The services made directly on the database get this smaller locator, with the trace
        // under a name of its own and the connection pool. The pool is registered in the host's
        // main locator as well, for services built on that one.
        dbLocator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator);
        dbLocator->Add(typeid(qe::ITraceService), L"Dorvel", SmartPtr<qe::IService>(trace));
        std::wstring password;
        pool = Dorvel::GetConnectionManager(dbLocator, 2, dbc::ServerTypeMSSQL, as_wstring(cluster.Superuser()),
                                            qe::SecureBuf<wchar_t>(password), as_wstring(cluster.SocketFolder()),
                                            as_wstring(database->Name()));
        pool->Connect();
        dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(pool.get()));
        // The self session is opened on the journal before the journal is registered, so whoever
        // finds the service also finds the record that its entries can refer to.
        journal = SmartPtr<VelixServer::ITrackingService>(new VelixServer::CTrackingService(dbLocator));
        // This server's own session, which the server's start-up opens.
        journal->OpenSession({kSelfSession}, {L"Server", L"Vantorel", L"S-1-5-18", L"S-1-5-18", L"SYSTEM", L"srv1"},
                             {_time_t(1700000000LL)}, false);
        Both(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(journal));
        // The server's database, for the services that keep their records there.
        Both(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(pool.get()));
        eventLogs = SmartPtr<VelixServer::CVelixEventLogService>(new VelixServer::CVelixEventLogService(dbLocator));
        runtime->AddService(typeid(VelixServer::IVelixEventLogService), SmartPtr<qe::IService>(eventLogs.get()));
        // The other two logs that consoles read.
        serverLogs = SmartPtr<VelixServer::CVelixServerEventLogService>(
            new VelixServer::CVelixServerEventLogService(dbLocator));
        runtime->AddService(typeid(VelixServer::IVelixServerEventLogService),
                            SmartPtr<qe::IService>(serverLogs.get()));
        alertLogs = SmartPtr<VelixServer::CVelixUaLogService>(new VelixServer::CVelixUaLogService(dbLocator));
        runtime->AddService(typeid(VelixServer::IVelixUaLogService), SmartPtr<qe::IService>(alertLogs.get()));
        // The alert intake's other services: the file's count, the agents'
        // unconfirmed counts, the cache of received batches (aged once a
        // day, never within a test) and the consoles' notices.
        runtime->AddService(typeid(Tiberan::IUaLogService), SmartPtr<qe::IService>(new Tiberan::CUaLogService(dbLocator)));
        runtime->AddService(typeid(VelixServer::IUaConfirmService),
                            SmartPtr<qe::IService>(new VelixServer::CUaConfirmService(dbLocator)));
        alertCache = SmartPtr<Halcyra::CUaCasheServiceCore>(
            new Halcyra::CUaCasheServiceCore(SmartPtr<qe::IServiceLocator>(locator), 24 * 3600));
        Both(typeid(Halcyra::IUaCasheService), SmartPtr<qe::IService>(alertCache.get()));
        Both(typeid(Halcyra::IUaNoticeDispatchService),
             SmartPtr<qe::IService>(new Halcyra::CUaNoticeDispatchServiceCore(SmartPtr<qe::IServiceLocator>(locator))));
        // The agents' software passports: rows in the database, files in
        // the server's passport directory.
        Both(typeid(VelixServer::ISWPassportService),
             SmartPtr<qe::IService>(new VelixServer::CSWPassportService(
                 SmartPtr<qe::IServiceLocator>(locator), kPassportDirectory)));
    }
    // The repository of installable software in the server's repository
    // directory, and the file-system chores the activities ask for.
    Both(typeid(Tiberan::IFileSystemService), SmartPtr<qe::IService>(new Tiberan::CFileSystemService));
    // The index is written before the repository service is made, so the file is there from its
    // first look. Hosts in a chain share the machine root, so an index given to a child host lands
    // in the same directory as its parent's.
    if (!options.repositoryIndex.empty()) {
        std::string const folder = platform::HostPathFromWindows(kRepositoryDirectory);
        std::filesystem::create_directories(folder);
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete from here on; binary mode keeps the bytes as the test gave them.
        std::ofstream(folder + "/repository.xml", std::ios::binary) << options.repositoryIndex;
    }
    Both(typeid(VelixServer::IRepositoryService),
         SmartPtr<qe::IService>(new VelixServer::RepositoryService(
             SmartPtr<qe::IServiceLocator>(locator),
             SmartPtr<Tiberan::IAccessFolderService>(new Tiberan::CAccessFolderService),
             kRepositoryDirectory)));
    // The client registry keeps its records in the database.
    Both(typeid(VelixServer::IClientInfoService),
         SmartPtr<qe::IService>(new VelixServer::CClientInfoService(SmartPtr<qe::IServiceLocator>(locator))));

    runtime->StartRuntime();
    // As the server's start-up: the registries, then the schema list, then
    // the test's factories. The test's schemas go in before the list, so
    // that one stands in for the server's schema of its name: the locator
    // keeps the first of a name and the list's builder leaves it at that.
    SmartPtr<qe::ITraceService> const moduleTrace(trace);
    VelixProgram::InitializeActivityFactories(moduleTrace, runtime->GetActivityFactoryLocatorService());
    VelixProgram::InitializeConditionFactories(moduleTrace, runtime->GetConditionFactoryLocatorService());
    // Each node from the options is wrapped in a schema under the given name; the recording
    // schemas of the tests come in this way.
    for (auto const& [name, node] : options.schemas) {
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(name);
        schema->SetRootNode(node);
        runtime->GetInstanceSchemaLocatorService()->Add(name, schema);
    }
    VelixProgram::InitializeSchemas(moduleTrace, runtime->GetInstanceSchemaLocatorService());
    for (auto const& [name, factory] : options.activities)
        runtime->GetActivityFactoryLocatorService()->Add(name, factory);
    for (auto const& [name, factory] : options.conditions)
        runtime->GetConditionFactoryLocatorService()->Add(name, factory);

    // The host's identity in the models: the instance id of this key names a child host, and under
    // the same id the hosts above enter it as a server.
    self = VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
    if (options.parent)
        parentKey = options.parent->SelfKey();
    SmartPtr<VelixServer::CHalcyra> const own =
        Insert(new VelixServer::CHalcyra(options.parent ? options.parent->SelfKey() : Rix::g_NullKey, self));
    // A child whose instance id is S-1-5-21-7 becomes child-S-1-5-21-7.alpha.test, so children
    // with different ids get different names; a host without a parent is srv1.alpha.test.
    hostName = options.parent ? L"child-" + self.GetInstanceID() + L".alpha.test" : L"srv1.alpha.test";
    own->SetHostName(hostName);
    if (options.parent) {
        // The parent's model gets a server object with the same id and host name as the child's
        // own, so that a key taken from one model also names the server in the other.
        options.parent->AddChildServer(self.GetInstanceID(), hostName);
        // Every server above holds the whole hierarchy below it.
        parentHost = options.parent;
        // In a chain of Top, Middle and Bottom, building Bottom has just added it to Middle's
        // model. The loop then starts at Top, adds Bottom there under Middle's key and stops,
        // since Top has no parent.
        for (CWorkflowHost* above = parentHost->m_impl->parentHost; above; above = above->m_impl->parentHost)
            above->AddServerUnder(parentKey, self.GetInstanceID(), hostName);
    }

    // Made after the model, the services, the schemas and the factories, so that whatever a
    // request can reach is in place before one can be dispatched.
    dispatcher = SmartPtr<Halcyra::CChannelDispatcherCore>(
        new Halcyra::CChannelDispatcherCore(runtime, SmartPtr<qe::IServiceLocator>(locator), 1000));
    Halcyra::CChannelDispatcherCore::RegisterRoutes(*dispatcher);
    // The test's own routes come after the standard ones, and each gets the default creator for
    // its task contexts.
    for (auto const& [action, schema] : options.routes) {
        Halcyra::CChannelDispatcherCore::TaskContextCreator creator;
        creator.Add(&Halcyra::CChannelDispatcherCore::DefaultTaskContextCreator);
        dispatcher->RegisterHandler(action, schema, creator);
    }
    // Repeats what SetDebugMode does, because that method goes through m_impl, which is not yet
    // set while this constructor runs.
    if (options.debugMode) {
        xml::pdocument document;
        document.put_xml_text(L"<ServerConfiguration><Properties><System><DebugMode>true</DebugMode></System>"
                              L"</Properties></ServerConfiguration>");
        server->GetSystemSetting().ReadSetting(document);
    }
}

CWorkflowHost::CImpl::~CImpl()
{
    // Requests first (the workers are joined), then the instances, then what
    // they used.
    dispatcher = nullptr;
    // A link may have left its session with the server; it is let go here, before the runtime and
    // the services are taken down.
    if (server)
        server->SetParent(nullptr);
    if (runtime)
        runtime->StopRuntime();
    // From here on no instance is running, so the services that instances post to, delete files
    // through and log to can be stopped.
    if (post)
        post->Dispose();
    if (deleter)
        deleter->Dispose();
    if (eventLogs)
        eventLogs->Stop();
    if (serverLogs)
        serverLogs->Stop();
    if (alertLogs)
        alertLogs->Stop();
    if (alertCache)
        alertCache->Dispose();
    if (manager)
        manager->Dispose();
    journal = nullptr;
    if (pool) {
        // Taken out of both locators before it disconnects, so that a lookup there no longer
        // yields a pool without connections.
        locator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        pool->Disconnect();
    }
    // The manager and the session service hold the locator that holds them.
    locator->RemoveAll();
}

CWorkflowHost::CWorkflowHost(HostOptions options) : m_impl(std::make_unique<CImpl>(options)) {}
CWorkflowHost::~CWorkflowHost() = default;

SmartPtr<Rix::IRix> CWorkflowHost::Model() const { return m_impl->rix; }
Rix::CObjectKey CWorkflowHost::SelfKey() const { return m_impl->self; }
std::wstring CWorkflowHost::HostName() const { return m_impl->hostName; }
std::wstring CWorkflowHost::DomainSid() const { return m_impl->domain; }
Velix::CVelixRuntime& CWorkflowHost::Runtime() const { return *m_impl->runtime; }
std::wstring CWorkflowHost::SelfSessionId() const { return kSelfSession; }

Rix::CObjectKey CWorkflowHost::AddAgent(std::wstring const& sid, std::wstring const& hostName, bool isLinux)
{
    return AddAgentUnder(m_impl->self, sid, hostName, isLinux);
}

Rix::CObjectKey CWorkflowHost::AddAgentUnder(Rix::CObjectKey const& server, std::wstring const& sid,
                                             std::wstring const& hostName, bool isLinux)
{
    // The id is the agent's SID. The server key may be that of another server in this model, which
    // places the agent below a child server and not directly below this host.
    Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", L"Vantorel", sid);
    m_impl->Insert(new VelixServer::CZemService(server, key, isLinux))->SetHostName(hostName);
    return key;
}

Rix::CObjectKey CWorkflowHost::AddConsole(std::wstring const& type, std::wstring const& id)
{
    Rix::CObjectKey const key = Rix::MakeObjectKey(L"Console", type, id);
    // A bare object below the null key, with neither a session nor a tracking record; a test that
    // needs those adds them with AddSession.
    m_impl->Insert(new Rix::CRixObject(Rix::g_NullKey, key));
    return key;
}

Rix::CObjectKey CWorkflowHost::AddChildServer(std::wstring const& sid, std::wstring const& hostName)
{
    return AddServerUnder(m_impl->self, sid, hostName);
}

Rix::CObjectKey CWorkflowHost::AddServerUnder(Rix::CObjectKey const& parent, std::wstring const& sid,
                                              std::wstring const& hostName)
{
    // Changes this host's model only. No host is started for the server, and hosts further up do
    // not hear of it; a real child host enters itself at each level from its constructor.
    Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", L"Vantorel", sid);
    m_impl->Insert(new VelixServer::CHalcyra(parent, key))->SetHostName(hostName);
    return key;
}

void CWorkflowHost::AddSession(Rix::CObjectKey const& owner, std::wstring const& sessionId)
{
    // The session becomes a child of its owner in the model. Without the journal this object is
    // all there is, and nothing is written about an opening.
    m_impl->Insert(new VelixServer::CSession(owner, Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    // An open session has its tracking record, as an opening leaves it.
    if (m_impl->journal)
        m_impl->journal->OpenSession({sessionId},
                                     {Rix::GetClassValue(owner), Rix::GetTypeValue(owner), owner.GetInstanceID(),
                                      owner.GetInstanceID(), owner.GetInstanceID(), L""},
                                     {_time_t(1700000000LL)}, false);
}

bool CWorkflowHost::WaitObjectGone(Rix::CObjectKey const& key) const
{
    // True at once for a key that was never in the model, so a test should make sure that the
    // object existed before it waits for it to go.
    return m_impl->deletions->WaitGone(*m_impl->rix, key);
}

bool CWorkflowHost::HasObject(Rix::CObjectKey const& key) const
{
    return static_cast<bool>(m_impl->rix->TrySelect(key));
}

std::size_t CWorkflowHost::TaskContexts() const
{
    // Selected by type over the whole model, whatever the parent, unlike TaskContextsBelow, which
    // looks under one key.
    return m_impl->rix->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size();
}

void CWorkflowHost::WaitNoTaskContexts()
{
    // The model has no change event to wait on: poll, with a cap. The count
    // seen last is the one judged: where other threads still start work, a
    // second look could find a context begun after the first saw none.
    auto const until = std::chrono::steady_clock::now() + kHostWait;
    std::size_t left = TaskContexts();
    PollPause pause;
    while (left != 0 && std::chrono::steady_clock::now() < until) {
        pause();
        left = TaskContexts();
    }
    // Running out of time fails the test here, and the caller goes on; it gets no result to check.
    EXPECT_EQ(left, 0u);
}

void CWorkflowHost::SetDebugMode(bool on)
{
    // With on set this passes <DebugMode>true</DebugMode> as the elements of the System section.
    SetSystemSettings(std::wstring(L"<DebugMode>") + (on ? L"true" : L"false") + L"</DebugMode>");
}

void CWorkflowHost::SetSystemSettings(std::wstring const& elements)
{
    xml::pdocument document;
    // The text is put into the document as it is, so it has to be well-formed XML with its special
    // characters escaped. A text that does not parse fails the test.
    EXPECT_TRUE(document.put_xml_text(L"<ServerConfiguration><Properties><System>" + elements +
                                      L"</System></Properties></ServerConfiguration>"));
    m_impl->server->GetSystemSetting().ReadSetting(document);
}

SmartPtr<qe::IServiceLocator> CWorkflowHost::Locator() const { return SmartPtr<qe::IServiceLocator>(m_impl->locator); }
SmartPtr<network::ICommunicationManager> CWorkflowHost::Manager() const { return m_impl->manager; }

HANDLE CWorkflowHost::Token(std::wstring const& userSid, std::vector<std::wstring> const& groupSids)
{
    std::vector<BYTE> user = platform::SidFromString(userSid);
    std::vector<std::vector<BYTE>> groups;
    std::vector<PSID> pointers;
    // The groups own the bytes that the pointers below refer to, so they have to stay alive and
    // unchanged until the token has been created. With no groups the count passed is 0.
    for (auto const& group : groupSids)
        groups.push_back(platform::SidFromString(group));
    for (auto& sid : groups)
        pointers.push_back(sid.data());
    HANDLE const primary =
        platform::CreateAccountToken(user.data(), pointers.data(), static_cast<DWORD>(pointers.size()));
    // The front end hands the caller's token over as an impersonation token.
    HANDLE duplicate = nullptr;
    EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &duplicate));
    // The duplicate is a handle of its own and does not need the primary one, which would
    // otherwise stay open for each token a test makes.
    CloseHandle(primary);
    // The caller holds the handle from here; Send puts one given as request.token into the message
    // inside a CHandleSmartPtr.
    return duplicate;
}

std::wstring CWorkflowHost::Send(ClientRequest request)
{
    RegisterXmlFactories();
    // A test may choose the id, for instance to send the same one twice; otherwise a new one is
    // made. Either way it is what Send returns and what WaitReply and WaitRequestEnd look for.
    std::wstring const id = request.messageId.empty() ? qe::CGuid::Generate()->toString() : request.messageId;
    SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(3, request.action, request.body);
    auto& known = sent->GetHeaders()->GetWellKnownHeaders();
    known.SetSessionID(request.sessionId);
    known.SetMessageID(id);
    if (!request.taskId.empty())
        known.SetTaskID(request.taskId);
    known.SetFrom(network::CEndpointAddress(
        network::CEndpointComponent(request.fromClass, request.fromType, request.fromName, request.fromId)));
    known.SetTo(network::CEndpointAddress(
        network::CEndpointComponent(L"Server", L"Vantorel", m_impl->hostName, m_impl->self.GetInstanceID())));
    // The user's SID and name are set only when given, so a test can also send a request that
    // lacks these headers altogether.
    if (!request.userSid.empty())
        known.SetUserSid(request.userSid);
    if (!request.userName.empty())
        known.SetUserName(request.userName);
    // The Source header names where a relayed request began. senderIsSource repeats the From
    // address there and wins over sourceClass; with neither set the message has no Source header.
    if (request.senderIsSource)
        sent->GetHeaders()->Add(messaging::HeaderKey(L"Source", messaging::EnvelopeNamespace),
                                _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                                    network::CEndpointComponent(request.fromClass, request.fromType,
                                                                request.fromName, request.fromId)))));
    else if (!request.sourceClass.empty())
        sent->GetHeaders()->Add(messaging::HeaderKey(L"Source", messaging::EnvelopeNamespace),
                                _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                                    network::CEndpointComponent(request.sourceClass, L"Vantorel", L"relayed",
                                                                request.sourceId)))));
    // These go into a namespace of the tests' own, so a header named like one of the library's
    // does not take its place.
    for (auto const& [name, text] : request.headers)
        sent->GetHeaders()->Add(messaging::HeaderKey(name, L"urn:test"), _value_t(text));
    // The file is opened here and read while the message is encoded below, so it has to exist
    // until then.
    for (auto const& [name, path] : request.attachments)
        sent->GetAttachments().Add(name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
    // As it arrives: the envelope's bytes decoded again by the codec.
    SmartPtr<velix::data::ICSPMultiplexer> const stream =
        velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent);
    // The dispatcher gets the decoded copy, not the message built above, so anything the codec
    // does not carry is missing for the server as well, just as with a real client.
    SmartPtr<messaging::IMessage> const arrived = Decode(ReadAll(SmartPtr<velix::data::IReadStream>(stream)));
    // Added after the decoding, because a handle means something only inside this process and
    // could not travel in the envelope's bytes.
    if (request.token)
        arrived->GetHeaders()->Add(messaging::HeaderKey(L"vq:UserToken", messaging::EnvelopeNamespace),
                                   _value_t(SmartPtr<qe::CHandleSmartPtr>(new qe::CHandleSmartPtr(request.token))));
    return Dispatch(arrived, request.parentLink);
}

// The common end of Send and of callers that already have a decoded message. Message id and
// session come from its own headers, and the reply is then waited for under that id.
std::wstring CWorkflowHost::Dispatch(SmartPtr<messaging::IMessage> const& arrived, bool fromParentLink)
{
    auto const& known = arrived->GetHeaders()->GetWellKnownHeaders();
    std::wstring const id = known.GetMessageID();
    std::wstring session = known.GetSessionID();
    // The session id may come with or without braces. A text of 38 characters in braces becomes
    // the 36 between them; the size test keeps a lone brace, or an empty pair, from being cut.
    if (session.size() > 2 && session.front() == L'{')
        session = session.substr(1, session.size() - 2);
    SmartPtr<network::IReplyChannel> const channel(new network::CHttpClientReplyChannel(
        qe::CGuid::Generate()->toString(), arrived, SmartPtr<qe::IServiceLocator>(m_impl->locator),
        m_impl->client.get(), qe::CGuid(session)));
    // Has to come before the dispatch: the request may be answered or closed on another thread
    // before Dispatch returns, and the close of a channel not yet watched would go unrecorded.
    m_impl->client->Watch(id, channel);
    m_impl->dispatcher->Dispatch(channel, fromParentLink);
    return id;
}

ClientRequest CWorkflowHost::FromParent(std::wstring const& action, std::wstring const& body) const
{
    ClientRequest request;
    request.action = action;
    // A new session id on each call, which this host's model does not know. A test that needs an
    // open session puts its own id into the request before sending it.
    request.sessionId = qe::CGuid::Generate()->toString();
    request.fromClass = L"Server";
    request.fromType = L"Vantorel";
    request.fromName = L"srv1.alpha.test";
    // Meant for a host with a parent; without one parentKey is still the null key. The name above
    // is fixed to that of the chain's top host, while this id is that of the direct parent.
    request.fromId = m_impl->parentKey.GetInstanceID();
    request.body = body;
    request.parentLink = true;
    return request;
}

ClientReply CWorkflowHost::WaitReply(std::wstring const& messageId) { return m_impl->client->Wait(messageId); }
bool CWorkflowHost::WaitClosed(std::wstring const& messageId) { return m_impl->client->WaitClosed(messageId); }
void CWorkflowHost::FailReplies(std::uint32_t errorCode) { m_impl->client->Fail(errorCode); }

void CWorkflowHost::DispatchChannel(SmartPtr<network::IReplyChannel> const& channel)
{
    // The channel is not entered with the client transport, so WaitReply and WaitClosed know
    // nothing of it; the caller follows its own channel for the outcome.
    m_impl->dispatcher->Dispatch(channel);
}

void CWorkflowHost::SetParentSession(SmartPtr<network::ISession> session) { m_impl->server->SetParent(std::move(session)); }

void CWorkflowHost::ReconnectDatabase()
{
    ASSERT_TRUE(m_impl->pool) << "this host has no database";
    // The pool object stays the same, so the services that hold it need not be made again; only
    // its connections are dropped and opened anew.
    m_impl->pool->Disconnect();
    m_impl->pool->Connect();
}

_GUID CWorkflowHost::StartInternalCommand(std::wstring const& schema, Velix::TPropertyMap const& values)
{
    // The context hangs below the null key, as no request or client stands behind the command. Its
    // path ends in the schema's name, for example ZEM\InternalCommand\TerminateSession.
    SmartPtr<VelixServer::CTaskContext> const context(
        new VelixServer::CTaskContext(Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
                                      L"ZEM\\InternalCommand\\" + schema, SmartPtr<qe::IServiceLocator>(m_impl->locator)));
    VelixServer::StartInternalCommand(m_impl->runtime, context, schema, values);
    // Read after the start. The instance may have ended by now, but its ending is kept under this
    // id, so WaitInstanceEnd still finds it.
    return context->GetInstanceID();
}

_GUID CWorkflowHost::TerminateSession(Rix::CObjectKey const& client, std::wstring const& sessionId)
{
    // The client's key is passed as an object and the session as text; Message is passed as an
    // empty value, there being no request that asked for this.
    return StartInternalCommand(L"TerminateSession", {{L"ClientKey", _value_t(Rix::MakePObjectKey(client))},
                                                      {L"ClientSessionId", _value_t(sessionId)},
                                                      {L"Message", _value_t()}});
}

void CWorkflowHost::LoseSession(std::wstring const& sessionId)
{
    // Unlike TerminateSession this gives back no instance id, so a test follows the effect
    // instead, for example by waiting for the session's object to go.
    Halcyra::TerminateLostSession(qe::CTraceObject(SmartPtr<qe::ITraceService>(m_impl->trace)), m_impl->runtime,
                                  SmartPtr<qe::IServiceLocator>(m_impl->locator), sessionId);
}

void CWorkflowHost::ForgetRecords()
{
    // Stops nothing: work still under way writes into the emptied records afterwards. A test that
    // wants a clean start first waits for the running requests, for example with
    // WaitNoTaskContexts.
    m_impl->trace->Clear();
    m_impl->client->Forget();
    m_impl->endings->Forget();
}

InstanceEnd CWorkflowHost::WaitInstanceEnd(_GUID const& id) { return m_impl->endings->Wait(id); }
InstanceEnd CWorkflowHost::WaitRequestEnd(std::wstring const& messageId)
{
    return m_impl->endings->WaitMessage(messageId);
}
// Listed in the order in which the instances ended, which need not be the order in which their
// requests were sent.
std::vector<InstanceEnd> CWorkflowHost::RequestEnds() const { return m_impl->endings->Requests(); }

std::size_t CWorkflowHost::TraceCount(std::string const& text) const { return m_impl->trace->CountContaining(text); }
std::vector<std::string> CWorkflowHost::TraceLines() const { return m_impl->trace->Lines(); }

bool CWorkflowHost::WaitTrace(std::string const& text, std::size_t count) const
{
    // The trace has no event to wait on: poll, with a cap.
    auto const until = std::chrono::steady_clock::now() + kHostWait;
    PollPause pause;
    // Waits for at least count lines, so more are fine and a count of 0 succeeds at once. The
    // lines are counted before the clock is looked at, so text that is already there is found in
    // any case.
    while (TraceCount(text) < count) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        pause();
    }
    return true;
}

std::string CWorkflowHost::Psql(std::string const& sql) const
{
    if (!m_impl->database) {
        ADD_FAILURE() << "this host has no journal database";
        return {};
    }
    bool ok = false;
    std::string out = testsupport::PgCluster::Get().Psql(m_impl->database->Name(), sql, &ok);
    EXPECT_TRUE(ok) << sql;
    // Only line ends at the very end are removed, so that a single value such as 3 compares equal
    // to its text; the breaks between several rows stay.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace halcyra_test
