#pragma once
// The scripted ZEMP test server (scripts/zemp-test-server), started on port 0
// of loopback with the test certificates and stopped with the object; its
// log is read back line by line.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/winhttp/tests/https_test_server.h"

namespace quornel_test {

class ZempServer {
public:
    explicit ZempServer(std::string const& script)
    {
        char name[] = "/tmp/velix_zemp_XXXXXX";
        m_dir = ::mkdtemp(name);
        std::ofstream(m_dir + "/script.json") << script;
        m_log = m_dir + "/log";
        std::ofstream(m_log).flush();
        std::string const certs = velix_test::CertificateFolder();
        // Made before the fork: the child of a process with threads must not
        // allocate before exec.
        std::string const scriptPath = m_dir + "/script.json";
        std::string const cert = certs + "/good.pem";
        std::string const key = certs + "/good.key";
        char const* args[] = {"/usr/bin/python3", VELIX_ZEMP_SERVER, scriptPath.c_str(), m_log.c_str(),
                              cert.c_str(), key.c_str(), nullptr};
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(args[0], const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(out[1]);
        std::FILE* const port = ::fdopen(out[0], "r");
        if (port && std::fscanf(port, "%d", &m_port) != 1)
            m_port = 0;
        if (port)
            std::fclose(port);
    }
    ~ZempServer()
    {
        Stop();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    ZempServer(ZempServer const&) = delete;
    ZempServer& operator=(ZempServer const&) = delete;

    // Ends the server: its connections drop and new ones are refused.
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    int Port() const { return m_port; }
    // Lets the polls of kind "after_release" be answered.
    void Release() const { std::ofstream(m_log + ".release").flush(); }
    // The log lines that begin with {"what".
    std::vector<std::string> Lines(std::string const& what) const
    {
        std::ifstream in(m_log);
        std::vector<std::string> lines;
        std::string const prefix = "{\"" + what + "\"";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line);
        return lines;
    }
    // Lines of that kind that also hold every one of the texts.
    int Count(std::string const& what, std::vector<std::string> const& texts = {}) const
    {
        int n = 0;
        for (auto const& line : Lines(what)) {
            bool all = true;
            for (auto const& text : texts)
                all = all && line.find(text) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
    // The largest number a {"what": n} line gives.
    int Max(std::string const& what) const
    {
        int best = 0;
        for (auto const& line : Lines(what))
            best = std::max(best, std::atoi(line.c_str() + what.size() + 4));
        return best;
    }

private:
    std::string m_dir;
    std::string m_log;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace quornel_test
