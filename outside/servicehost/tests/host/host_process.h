#pragma once
// The servicehost program as a child process of a test: its own machine
// root, library folder (where "Halcyra.dll" and "Peltro.dll" are the test
// modules), certificate and record file, all in a fresh temporary folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace host_test {

namespace fs = std::filesystem;

inline std::string Shell(std::string const& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

inline std::string Slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> Lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Waits, in short steps and for 20 s at most, until the file holds the text.
inline bool WaitForText(fs::path const& file, std::string const& text)
{
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (Slurp(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

inline void MakeCertificate(fs::path const& dir, std::string const& name)
{
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
          " -days 2 -keyout " + (dir / "key.new").string() + " -out " + (dir / "cert.new").string() + " 2>/dev/null");
    fs::rename(dir / "key.new", dir / "key.pem");
    fs::rename(dir / "cert.new", dir / "cert.pem");
}

class HostProcess {
public:
    // The folder; modules are linked in by the test, the certificate (CN=first)
    // is made by the first start with the usual arguments.
    HostProcess()
    {
        char pattern[] = "/tmp/servicehost-test-XXXXXX";
        m_dir = mkdtemp(pattern);
        fs::create_directories(m_dir / "lib");
    }

    ~HostProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    HostProcess(HostProcess const&) = delete;
    HostProcess& operator=(HostProcess const&) = delete;

    fs::path const& Dir() const { return m_dir; }
    fs::path Root() const { return m_dir / "root"; }
    fs::path RecordFile() const { return m_dir / "record"; }
    fs::path ErrorFile() const { return m_dir / "stderr"; }

    // Makes the module file the library under the Windows name.
    void Install(std::string const& windowsName, std::string const& moduleFile)
    {
        std::string const stem = windowsName.substr(0, windowsName.find('.'));
        fs::create_symlink(moduleFile, m_dir / "lib" / ("lib" + stem + ".so"));
    }

    void SetEnv(std::string const& name, std::string const& value) { m_env[name] = value; }

    // The usual arguments: root, loopback with a port of the system's choice,
    // the certificate; then the test's own.
    void Start(std::vector<std::string> const& extra = {}, bool usual = true)
    {
        std::vector<std::string> args{SERVICEHOST_PROGRAM};
        if (usual) {
            if (!fs::exists(m_dir / "cert.pem")) {
                MakeCertificate(m_dir, "first");
            }
            for (std::string const& a : {std::string("--root"), Root().string(), std::string("--listen"),
                                         std::string("127.0.0.1:0"), std::string("--cert"),
                                         (m_dir / "cert.pem").string(), std::string("--key"),
                                         (m_dir / "key.pem").string()}) {
                args.push_back(a);
            }
        }
        args.insert(args.end(), extra.begin(), extra.end());

        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string const entry = *e;
            auto const equals = entry.find('=');
            env[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
        }
        env["VELIX_LIBRARY_DIR"] = (m_dir / "lib").string();
        env["HALCYRA_TEST_RECORD"] = RecordFile().string();
        for (auto const& [name, value] : m_env) {
            env[name] = value;
        }
        std::vector<std::string> envText;
        for (auto const& [name, value] : env) {
            envText.push_back(name + "=" + value);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        if (m_out >= 0) {
            close(m_out); // of an earlier run
        }
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, ErrorFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int const spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        m_out = pipeFds[0];
        ASSERT_EQ(spawned, 0);
    }

    // The first line the program prints (its URL), or "" when it ends first
    // or has printed none after a minute.
    std::string ReadUrl()
    {
        std::string line;
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char c[256];
            ssize_t const n = read(m_out, c, sizeof c);
            if (n <= 0) {
                break;
            }
            line.append(c, static_cast<std::size_t>(n));
        }
        auto const newline = line.find('\n');
        return newline == std::string::npos ? std::string() : line.substr(0, newline);
    }

    void Signal(int signal) { kill(m_pid, signal); }

    // The exit code once the program ends (its output closes), -1 when it is
    // still running after a minute or ended by a signal.
    int Wait()
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char c[256];
            if (read(m_out, c, sizeof c) <= 0) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return -1; // the destructor kills it
        }
        // The output closed: the program is ending.
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<std::string> Record() const { return Lines(Slurp(RecordFile())); }
    std::string Errors() const { return Slurp(ErrorFile()); }

private:
    fs::path m_dir;
    std::map<std::string, std::string> m_env;
    pid_t m_pid = -1;
    int m_out = -1;
};

} // namespace host_test
