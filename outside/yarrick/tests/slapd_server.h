#pragma once
// A private slapd for the tests, through scripts/slapd-fixture: started in a
// fresh short folder, stopped (and the folder removed) at the end.

#include <map>
#include <string>
#include <vector>

namespace yarrick_test {

// Runs a shell command; its standard output, and its exit status in status.
std::string RunCommand(std::string const& command, int& status);
// A text quoted for the shell.
std::string Quote(std::string const& text);

class SlapdServer {
public:
    // seeds: database name ("domain", "config", ...) to an LDIF file;
    // options: further arguments of the fixture's start.
    SlapdServer(std::string const& domainSuffix, std::map<std::string, std::string> const& seeds,
                std::string const& tlsCert = {}, std::string const& tlsKey = {},
                std::vector<std::string> const& options = {});
    ~SlapdServer();
    SlapdServer(SlapdServer const&) = delete;
    SlapdServer& operator=(SlapdServer const&) = delete;

    std::string const& Root() const { return m_root; }
    std::string Value(std::string const& key) const;
    std::string Ldapi() const { return Value("LDAPI"); }
    std::string Ldap() const { return Value("LDAP"); }
    std::string Ldaps() const { return Value("LDAPS"); }
    int Port(std::string const& key) const;
    int Pid() const { return std::stoi(Value("PID")); }

    // ldapmodify/ldapadd as the administrator, as another client would.
    void Modify(std::string const& ldif);
    // ldapsearch as the administrator: the LDIF it prints (-LLL, base64 kept).
    std::string Search(std::string const& base, std::string const& filter, std::string const& attrs,
                       std::string const& scope = "sub");

    // Kills slapd at once (SIGKILL) and waits until it is gone.
    void Kill();
    // Starts it again on the same folder and ports.
    void Restart();

private:
    void Parse(std::string const& output);

    std::string m_root;
    std::map<std::string, std::string> m_values;
};

} // namespace yarrick_test
