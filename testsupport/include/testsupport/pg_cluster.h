#pragma once
// A private PostgreSQL cluster for one test program: started once, on a Unix
// socket in a fresh short temporary folder, and removed with everything in it
// when the program ends (also after a failed test). The test superuser logs in
// without a password; every other role needs its SCRAM password.

#include <string>

namespace testsupport {

class PgCluster {
public:
    // The program's cluster, started on first use (std::runtime_error when
    // it cannot be started).
    static PgCluster& Get();

    std::string const& SocketFolder() const { return m_folder; }
    std::string const& Port() const { return m_port; }
    std::string const& Superuser() const { return m_superuser; }

    // Runs SQL through psql as the superuser in the database; the output
    // (unaligned, tuples only) or, when the command fails, "" with ok false.
    std::string Psql(std::string const& database, std::string const& sql, bool* ok = nullptr) const;

    // A new database (a copy of template1, which carries the provider's
    // compatibility schema; one of the same name this program made before
    // is dropped first, for a repeated run), and a login role with a SCRAM
    // password.
    void CreateDatabase(std::string const& name) const;
    void DropDatabase(std::string const& name) const;
    void CreateLogin(std::string const& role, std::string const& password) const;

    // Stops the server at once (as a crash would) and starts it again.
    void StopImmediate() const;
    void Start() const;

    void Remove(); // stop and remove everything; the destructor does it too
    ~PgCluster();

private:
    PgCluster() = default;
    bool Create();

    std::string m_folder;
    std::string m_port = "5432";
    std::string m_superuser;
    bool m_started = false;
};

// Per test: a fresh database named after the test (removed with the cluster).
class PgDatabaseTest {
public:
    PgDatabaseTest();
    // A second database of the same test, its name ending in the suffix.
    explicit PgDatabaseTest(std::string const& suffix);
    ~PgDatabaseTest();
    std::string const& Name() const { return m_name; }

private:
    std::string m_name;
};

} // namespace testsupport
