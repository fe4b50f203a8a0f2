#pragma once
// An agent as the running server reaches it: over the session the agent
// opened on the server's HTTPS port, the agent keeps one long poll held
// (curl, as the other clients of these tests post), takes each request the
// server queued for it (one event or a multi-event), records it, and posts
// its answer under the request's task, as the agent's packet transport does.
// What it answers comes from the test's replier.
//
// Each poll is a curl process of its own, started by this object and ended
// by it (SIGTERM by its id) when the agent stops, so that a held poll never
// keeps a test waiting.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_codec.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/zemp_header.h"

extern char** environ;

namespace halcyra_test {

class CPollingAgent {
public:
    // One request the server sent: its action, body, and each attachment's
    // name with the bytes it held.
    struct Received {
        std::wstring action;
        std::wstring body;
        std::vector<std::pair<std::wstring, std::string>> attachments;
    };
    // The answer to a request; its RelatesTo is set after.
    using Replier = std::function<SmartPtr<velix::messaging::IMessage>(Received const& request)>;

    // folder holds the agent's packet files; session is the one the agent
    // opened already.
    CPollingAgent(CClientCodec& codec, std::string url, std::string folder, qe::CGuid session, Replier replier)
        : m_codec(codec), m_url(std::move(url)), m_folder(std::move(folder)), m_session(session),
          m_replier(std::move(replier))
    {
        std::filesystem::create_directories(m_folder);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CPollingAgent() { Stop(); }
    CPollingAgent(CPollingAgent const&) = delete;
    CPollingAgent& operator=(CPollingAgent const&) = delete;

    // Ends the held poll and the agent's thread; idempotent.
    void Stop()
    {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
            if (m_curl > 0)
                ::kill(m_curl, SIGTERM);
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits (two minutes at most) until count requests came; what came.
    std::vector<Received> WaitReceived(std::size_t count)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_received.size() >= count || m_ended; });
        return m_received;
    }
    std::vector<Received> ReceivedSoFar()
    {
        std::lock_guard lock(m_lock);
        return m_received;
    }
    // What went wrong on the agent's side (a poll or an answer refused), "" if nothing.
    std::string Failure()
    {
        std::lock_guard lock(m_lock);
        return m_failure;
    }

private:
    static std::vector<BYTE> Packet(std::uint16_t command, qe::CGuid const& session, GUID const& task,
                                    std::string const& body)
    {
        ZempHeader h{};
        std::memcpy(h.m_Magic, "ZEMP", 4);
        h.m_Version = ZEMP_VERSION;
        h.m_wSize = ZEMP_HEADER_SIZE;
        // 100 ns since 1601, as the client's clock gives it.
        auto const since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        std::uint64_t const label = static_cast<std::uint64_t>(since1970 / 100) + 116444736000000000ULL;
        h.m_ftLabel.dwLowDateTime = static_cast<DWORD>(label & 0xFFFFFFFFu);
        h.m_ftLabel.dwHighDateTime = static_cast<DWORD>(label >> 32);
        h.m_guidSessionId = session;
        h.m_guidTaskId = task;
        h.m_wType = ZEMP_PACKET_REQUEST;
        h.m_wCommandId = command;
        h.m_wDataType = body.empty() ? ZEMP_DATA_NONE : ZEMP_DATA_MESSAGE;
        h.m_qwBodyFullSize = body.size();
        h.m_dwBodyFrameSize = static_cast<std::uint32_t>(body.size());
        std::vector<BYTE> bytes(sizeof h + body.size());
        std::memcpy(bytes.data(), &h, sizeof h);
        if (!body.empty())
            std::memcpy(bytes.data() + sizeof h, body.data(), body.size());
        return bytes;
    }

    // curl's status when its own time limit ended the post.
    static constexpr int kCurlTimedOut = 28;

    // Posts the packet with curl; the HTTP code ("000" when curl failed or
    // was ended), the answer's bytes and curl's exit status.
    std::string PostPacket(std::vector<BYTE> const& packet, int seconds, std::string& answer, int& curlStatus)
    {
        curlStatus = -1;
        std::string const in = m_folder + "/packet", out = m_folder + "/answer", code = m_folder + "/code";
        quornel_test::WriteFile(in, std::string(packet.begin(), packet.end()));
        std::filesystem::remove(out);
        std::vector<std::string> args{"curl", "-k", "--http1.1", "-s", "-S", "--max-time", std::to_string(seconds),
                                      "--data-binary", "@" + in, "-o", out, "-w", "%{http_code}", m_url};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, code.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        {
            std::lock_guard lock(m_lock);
            if (m_stopping) {
                posix_spawn_file_actions_destroy(&actions);
                return "000";
            }
            if (::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0)
                pid = 0;
            m_curl = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0)
            return "000";
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(m_lock);
            m_curl = 0;
        }
        if (WIFEXITED(status))
            curlStatus = WEXITSTATUS(status);
        answer = quornel_test::ReadFile(out);
        std::string const http = quornel_test::ReadFile(code);
        return http.empty() ? "000" : http;
    }

    void Fail(std::string const& what)
    {
        std::lock_guard lock(m_lock);
        if (!m_stopping && m_failure.empty())
            m_failure = what;
    }

    bool Stopping()
    {
        std::lock_guard lock(m_lock);
        return m_stopping;
    }

    void Serve()
    {
        while (!Stopping()) {
            std::string answer;
            int curlStatus = 0;
            std::string const code = PostPacket(Packet(ZEMP_COMMAND_NONE, m_session, GUID{}, ""), 150, answer, curlStatus);
            if (code != "200") {
                // A poll the server held past curl's own limit: poll again.
                if (curlStatus == kCurlTimedOut && !Stopping())
                    continue;
                Fail("the poll got HTTP " + code);
                break;
            }
            if (answer.size() < sizeof(ZempHeader))
                continue;
            ZempHeader head{};
            std::memcpy(&head, answer.data(), sizeof head);
            std::string const body = answer.substr(sizeof head);
            std::vector<std::pair<GUID, std::string>> events;
            if (head.m_wType == ZEMP_PACKET_EVENT) {
                events.emplace_back(head.m_guidTaskId, body);
            } else if (head.m_wType == ZEMP_PACKET_MULTIEVENT) {
                for (std::size_t at = 0; at + sizeof(ZempHeader) <= body.size();) {
                    ZempHeader part{};
                    std::memcpy(&part, body.data() + at, sizeof part);
                    at += sizeof part;
                    std::size_t const size = static_cast<std::size_t>(part.m_qwBodyFullSize);
                    if (size > body.size() - at) {
                        Fail("a multi-event part runs past its packet");
                        break;
                    }
                    events.emplace_back(part.m_guidTaskId, body.substr(at, size));
                    at += size;
                }
            }
            for (auto const& [task, bytes] : events)
                Answer(task, bytes);
        }
        std::lock_guard lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }

    void Answer(GUID const& task, std::string const& bytes)
    {
        SmartPtr<velix::messaging::IMessage> const request = m_codec.Decode(bytes);
        if (!request) {
            Fail("an event that is no message");
            return;
        }
        auto const& known = request->GetHeaders()->GetWellKnownHeaders();
        Received received{known.GetAction(), request->GetBody(), {}};
        for (std::uint64_t i = 0; i < request->GetAttachments().GetCount(); ++i) {
            auto const& item = request->GetAttachments().GetAt(i);
            SmartPtr<velix::data::IReadStream> const stream = item.GetStream();
            std::string content;
            if (auto* const file = dynamic_cast<velix::data::IFileReadStream*>(stream.get())) {
                std::string const path = platform::HostPathFromWindows(file->GetFileName());
                file->Close();
                content = quornel_test::ReadFile(path);
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
            received.attachments.emplace_back(item.GetName(), content);
        }
        // Told before it is answered: a replier may hold its answer.
        {
            std::lock_guard lock(m_lock);
            m_received.push_back(received);
        }
        m_changed.notify_all();
        SmartPtr<velix::messaging::IMessage> reply = m_replier ? m_replier(received) : nullptr;
        if (!reply)
            reply = velix::messaging::CreateMessage(0, received.action + L".Response", L"");
        reply->GetHeaders()->GetWellKnownHeaders().SetRelatesTo(known.GetMessageID());
        std::string ignored;
        int curlStatus = 0;
        std::string const code = PostPacket(Packet(ZEMP_COMMAND_MESSAGE, m_session, task, m_codec.Encode(reply)), 60,
                                            ignored, curlStatus);
        if (code != "200")
            Fail("the answer to " + as_string(received.action) + " got HTTP " + code);
    }

    CClientCodec& m_codec;
    std::string const m_url;
    std::string const m_folder;
    qe::CGuid const m_session;
    Replier const m_replier;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Received> m_received;
    std::string m_failure;
    pid_t m_curl = 0;
    bool m_stopping = false;
    bool m_ended = false;
    std::thread m_thread;
};

} // namespace halcyra_test
