// The server object makes its temporary folder the process's working
// directory, as its host expects; a test's machine root, and that folder with
// it, goes when the test ends. Each test therefore ends back where the
// program started, so that the tests after it, and the tools they start
// (initdb, the shell scripts), do not run in a folder that no longer exists.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

namespace {

std::string WorkingDirectory()
{
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

class KeepWorkingDirectory final : public testing::EmptyTestEventListener {
public:
    KeepWorkingDirectory() : m_folder(WorkingDirectory()) {}

    void OnTestEnd(testing::TestInfo const& test) override
    {
        if (m_folder.empty() || WorkingDirectory() == m_folder)
            return;
        if (::chdir(m_folder.c_str()) != 0)
            std::fprintf(stderr, "%s left the working directory, and %s cannot be entered again\n", test.name(),
                         m_folder.c_str());
    }

private:
    std::string const m_folder;
};

[[maybe_unused]] bool const kRegistered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new KeepWorkingDirectory);
    return true;
}();

} // namespace
