#pragma once
// Backup files in a fresh machine root, and the independent Python reader of
// them (backup_reader.py beside the tests).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "backup_file.h"
#include "ko/exceptions.h"
#include "qe/messages.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace backup_test {

class BackupFolder {
public:
    BackupFolder() { std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\Backups")); }

    static std::wstring Path(std::wstring const& name) { return L"C:\\Backups\\" + name; }
    static std::string Host(std::wstring const& name) { return platform::HostPathFromWindows(Path(name)); }

    static void Write(std::wstring const& name, std::string const& bytes)
    {
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    static std::string Read(std::wstring const& name)
    {
        std::ifstream in(Host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    platform::ScopedMachineRoot m_root;
};

// Runs the reader; status is its exit status, the result what it printed.
inline std::string RunReader(std::string const& arguments, int& status)
{
    std::string const python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string const command = python + " '" HALMET_BACKUP_READER "' " + arguments + " 2>&1";
    std::string output;
    status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            output.append(chunk, got);
        status = ::pclose(pipe);
    }
    return output;
}

// The reader's dump of a backup file; a refusal fails the test.
inline std::string Dump(std::wstring const& name)
{
    int status = 0;
    std::string const out = RunReader("dump '" + BackupFolder::Host(name) + "'", status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

inline std::wstring Action(EGeneric const& e) { return e.get_value("Action").as_wstring(); }

// The provider's own text of a message id, read from the provider library.
inline std::wstring ProviderText(unsigned int id)
{
    return qe::LoadModuleString(qe::ModuleOfAddress(reinterpret_cast<void const*>(&backup::ReadBackupInfo)), id);
}

// The message id of the provider text an exception's "Action" holds; 0 for none.
inline unsigned int MessageOf(EGeneric const& e)
{
    std::wstring const action = Action(e);
    for (unsigned int id = 117; id <= 125; ++id)
        if (action == ProviderText(id))
            return id;
    return 0;
}

} // namespace backup_test
