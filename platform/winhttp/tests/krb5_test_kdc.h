#pragma once
// The private MIT KDC of the Negotiate tests (scripts/krb5-kdc), started once
// per program on first use and removed when the program ends (or, should it
// die, by the script's owner watch). The realm's settings go into this
// process's environment, where the Kerberos library and the HTTPS test
// servers this process starts read them.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace velix_test {

class TestKdc {
public:
    static TestKdc& Instance()
    {
        static TestKdc kdc;
        return kdc;
    }
    bool Running() const { return !m_values.empty(); }
    std::string Value(std::string const& name) const
    {
        auto const it = m_values.find(name);
        return it == m_values.end() ? std::string() : it->second;
    }
    std::string Principal() const { return Value("USER") + "@" + Value("REALM"); }
    // The domain computer of the realm: its keytab (NAME$ and host/name, as
    // a member's keytab holds them) and its account's principal.
    static char const* Computer() { return "velixws"; }
    std::string ComputerKeytab() const { return m_dir + "/computer-" + Computer() + ".keytab"; }
    std::string ComputerPrincipal() const { return "VELIXWS$@" + Value("REALM"); }
    // A ticket for the test user in the cache at KRB5CCNAME.
    bool Kinit() const
    {
        std::FILE* const pipe = ::popen(("kinit " + Value("USER") + " >/dev/null 2>&1").c_str(), "w");
        if (!pipe)
            return false;
        std::fputs((Value("PASSWORD") + "\n").c_str(), pipe);
        return ::pclose(pipe) == 0;
    }
    void Kdestroy() const { std::system("kdestroy >/dev/null 2>&1"); }

private:
    TestKdc()
    {
        char name[] = "/tmp/velix_kdc_XXXXXX";
        if (!::mkdtemp(name))
            return;
        m_dir = name;
        std::string const command = std::string(VELIX_KRB5_KDC) + " start " + m_dir + " --computer " + Computer() + " --owner " +
                                    std::to_string(::getpid()) + " >/dev/null";
        if (std::system(command.c_str()) != 0)
            return;
        std::ifstream env(m_dir + "/env");
        std::string line;
        while (std::getline(env, line)) {
            auto const eq = line.find('=');
            if (eq != std::string::npos)
                m_values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        for (char const* name : {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME"})
            ::setenv(name, Value(name).c_str(), 1);
    }
    ~TestKdc()
    {
        if (!m_dir.empty())
            std::system((std::string(VELIX_KRB5_KDC) + " remove " + m_dir + " >/dev/null 2>&1").c_str());
    }
    std::string m_dir;
    std::map<std::string, std::string> m_values;
};

} // namespace velix_test
