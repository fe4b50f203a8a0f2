#pragma once
// The Python messaging peer (messaging_peer.py) as a child process of the
// test, and the requests it recorded.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "outside_tools.h"

extern char** environ;

namespace quornel_test {

// One request as the peer read it.
struct PeerRequest {
    int command = -1;
    std::string session;
    std::string task;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> items;
    std::string body;

    bool Has(std::string const& name) const
    {
        for (auto const& h : headers)
            if (h.first == name)
                return true;
        return false;
    }
    std::string Header(std::string const& name) const
    {
        for (auto const& h : headers)
            if (h.first == name)
                return h.second;
        return "<absent>";
    }
};

class CMessagingPeer {
public:
    // Another script may stand in for the peer: one that extends it.
    explicit CMessagingPeer(std::string const& script = VELIX_MESSAGING_PEER)
    {
        std::error_code error;
        std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (error)
            base = "/tmp";
        std::string folder = (base / "quornel-peer-XXXXXX").string();
        if (::mkdtemp(folder.data()))
            m_folder = folder;
        m_log = m_folder + "/requests.log";
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string const python = Python();
        char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                        const_cast<char*>(m_log.c_str()), nullptr};
        if (::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        m_port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    }
    CMessagingPeer(CMessagingPeer const&) = delete;
    CMessagingPeer& operator=(CMessagingPeer const&) = delete;
    ~CMessagingPeer() { Stop(); }

    // Ends the peer and removes its folder; what the peer recorded is gone
    // after. For a death test's child, which ends by exit, before the
    // destructor could.
    void Stop()
    {
        // The peer ends when its input closes.
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        if (!m_folder.empty()) {
            ::unlink(m_log.c_str());
            ::rmdir(m_folder.c_str());
        }
        m_folder.clear();
    }

    // 0 when the peer did not start.
    std::uint16_t Port() const { return m_port; }

    // The agent's requests.
    std::vector<PeerRequest> Requests() const { return Blocks("request"); }
    // The agent's replies to the requests the peer started ("Peer.Call").
    std::vector<PeerRequest> Replies() const { return Blocks("reply"); }
    // The requests the peer started: task and message id of each.
    std::vector<std::pair<std::string, std::string>> Started() const
    {
        std::vector<std::pair<std::string, std::string>> result;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) {
            auto const task = line.find(" task ");
            auto const id = line.find(" messageid ");
            if (line.rfind("started ", 0) == 0 && task != std::string::npos && id != std::string::npos)
                result.emplace_back(line.substr(task + 6, id - task - 6), line.substr(id + 11));
        }
        return result;
    }

private:
    std::vector<PeerRequest> Blocks(std::string const& opening) const
    {
        std::vector<PeerRequest> result;
        std::ifstream in(m_log);
        std::string line;
        bool inside = false;
        while (std::getline(in, line)) {
            auto const space = line.find(' ');
            std::string const word = line.substr(0, space);
            std::string const rest = space == std::string::npos ? std::string() : line.substr(space + 1);
            if (word == "request" || word == "reply") {
                inside = word == opening;
                if (inside)
                    result.emplace_back();
            } else if (!inside || word == "started")
                continue;
            else if (word == "command")
                result.back().command = std::atoi(rest.c_str());
            else if (word == "session")
                result.back().session = rest;
            else if (word == "task")
                result.back().task = rest;
            else if (word == "header") {
                auto const split = rest.find(' ');
                result.back().headers.emplace_back(rest.substr(0, split),
                                                   split == std::string::npos ? std::string() : rest.substr(split + 1));
            } else if (word == "item")
                result.back().items.push_back(rest);
            else if (word == "body")
                result.back().body = rest;
        }
        return result;
    }

    std::string m_folder;
    std::string m_log;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::uint16_t m_port = 0;
};

} // namespace quornel_test
