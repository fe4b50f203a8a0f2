#pragma once
// The gzip messaging peer (gzip_peer.py, beside messaging_peer.py) as a child
// process of the test, with the folder where it writes the items it gunzipped.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "outside_tools.h"

extern char** environ;

namespace quornel_test {

class CGzipPeer {
public:
    CGzipPeer()
    {
        char folder[] = "/tmp/quornel-gzip-peer-XXXXXX";
        if (::mkdtemp(folder))
            m_folder = folder;
        std::string const log = m_folder + "/requests.log";
        std::string const script =
            (std::filesystem::path(VELIX_MESSAGING_PEER).parent_path() / "gzip_peer.py").string();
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
                        const_cast<char*>(log.c_str()), nullptr};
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
    CGzipPeer(CGzipPeer const&) = delete;
    CGzipPeer& operator=(CGzipPeer const&) = delete;
    ~CGzipPeer()
    {
        // The peer ends when its input closes.
        if (m_stdin >= 0)
            ::close(m_stdin);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    // 0 when the peer did not start.
    std::uint16_t Port() const { return m_port; }
    // The bytes of the n-th item the peer gunzipped, counting from 1.
    std::string Item(int n) const { return ReadFile(m_folder + "/item-" + std::to_string(n)); }
    bool HasItem(int n) const { return std::filesystem::exists(m_folder + "/item-" + std::to_string(n)); }

private:
    std::string m_folder;
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::uint16_t m_port = 0;
};

} // namespace quornel_test
