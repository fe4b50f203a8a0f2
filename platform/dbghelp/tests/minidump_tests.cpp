#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "dbghelp_test_support.h"
#include "dump_reader.h"
#include "platform/builtin_module.h"
#include "platform/context.h"
#include "platform/dump_file.h"
#include "platform/errors.h"
#include "platform/last_error.h"

// The file module's, stood in for below with its own type.
struct OVERLAPPED;

using namespace dbghelp_test;

namespace {

// The file stand-in is not part of this test program; a file handle here is a
// descriptor plus one, written by kernel32's WriteFile as registered below.
BOOL TestWriteFile(HANDLE file, void const* data, DWORD size, DWORD* written, OVERLAPPED*)
{
    int const fd = static_cast<int>(reinterpret_cast<std::intptr_t>(file)) - 1;
    ssize_t const n = ::write(fd, data, size);
    if (n < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *written = static_cast<DWORD>(n);
    return TRUE;
}

class Dump : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WriteFile"))
            platform::RegisterBuiltinModule(L"kernel32.dll", {{"WriteFile", reinterpret_cast<void*>(&TestWriteFile)}});
        m_folder = std::filesystem::temp_directory_path() / ("dbghelp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        m_path = (m_folder / "crash.dmp").string();
        m_fd = ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        std::filesystem::remove_all(m_folder);
    }
    HANDLE File() const { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(m_fd) + 1); }
    std::optional<platform::DumpContents> ReadBack()
    {
        ::close(m_fd);
        m_fd = -1;
        return dbghelp_test::ReadDumpFile(m_path);
    }

    std::filesystem::path m_folder;
    std::string m_path;
    int m_fd = -1;
};

bool HasFrame(platform::DumpContents const& dump, std::string const& symbol)
{
    return std::any_of(dump.stack.begin(), dump.stack.end(),
                       [&](platform::DumpFrame const& f) { return f.symbol == symbol; });
}

} // namespace

namespace velix_test {

__attribute__((noinline)) BOOL DumpWithFault(HANDLE file, CONTEXT& context)
{
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    EXCEPTION_POINTERS pointers{&record, &context};
    MINIDUMP_EXCEPTION_INFORMATION info{static_cast<DWORD>(::syscall(SYS_gettid)), &pointers, FALSE};
    BOOL const ok = MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()), file, MiniDumpNormal, &info, nullptr,
                                      nullptr);
    return ok ? ok : FALSE;
}

__attribute__((noinline)) BOOL DumpHere(HANDLE file)
{
    BOOL const ok = MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()), file, MiniDumpWithDataSegs, nullptr,
                                      nullptr, nullptr);
    return ok ? ok : FALSE;
}

} // namespace velix_test

TEST_F(Dump, ExceptionDumpReadsBack)
{
    CONTEXT context{};
    ASSERT_TRUE(velix_test::DumpWithFault(File(), context)) << std::hex << GetLastError();
    auto const dump = ReadBack();
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->processId, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(dump->threadId, static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(dump->dumpType, 0u);
    EXPECT_EQ(dump->programPath, std::filesystem::read_symlink("/proc/self/exe").string());
    ASSERT_TRUE(dump->exception);
    EXPECT_EQ(dump->exception->code, 0xC0000005u);
    EXPECT_EQ(dump->exception->address, context.Rip);
    EXPECT_EQ(dump->exception->parameters, (std::vector<std::uint64_t>{1, 0x10}));
    ASSERT_EQ(dump->registers.size(), 18u);
    EXPECT_EQ(dump->registers[4], context.Rsp);
    EXPECT_EQ(dump->registers[16], context.Rip);

    ASSERT_FALSE(dump->stack.empty());
    EXPECT_EQ(dump->stack.front().symbol, "velix_test::DumpWithFault");
    EXPECT_EQ(dump->stack.front().module, "platform_dbghelp_tests");
    EXPECT_EQ(BaseName(dump->stack.front().file), "minidump_tests.cpp");
    EXPECT_GT(dump->stack.front().line, 0u);
    EXPECT_TRUE(HasFrame(*dump, "Dump_ExceptionDumpReadsBack_Test::TestBody"));

    bool program = false;
    for (auto const& m : dump->modules)
        program = program || (m.name == "platform_dbghelp_tests" && m.base == reinterpret_cast<std::uint64_t>(GetModuleHandleW(nullptr)));
    EXPECT_TRUE(program);
    EXPECT_NE(std::find(dump->threads.begin(), dump->threads.end(), dump->threadId), dump->threads.end());
}

TEST_F(Dump, WithoutExceptionTheWritersStack)
{
    ASSERT_TRUE(velix_test::DumpHere(File()));
    auto const dump = ReadBack();
    ASSERT_TRUE(dump);
    EXPECT_FALSE(dump->exception);
    EXPECT_TRUE(dump->registers.empty());
    EXPECT_EQ(dump->dumpType, 1u);
    ASSERT_FALSE(dump->stack.empty());
    EXPECT_EQ(dump->stack.front().symbol, "velix_test::DumpHere");
    EXPECT_TRUE(HasFrame(*dump, "Dump_WithoutExceptionTheWritersStack_Test::TestBody"));
}

TEST_F(Dump, FailuresComeAsHResults)
{
    EXPECT_FALSE(MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()) + 1, File(), MiniDumpNormal, nullptr,
                                   nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
    EXPECT_FALSE(MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()), INVALID_HANDLE_VALUE, MiniDumpNormal,
                                   nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)));
    // A descriptor that is not open: the write fails and says why.
    HANDLE const closed = reinterpret_cast<HANDLE>(std::intptr_t{100000});
    EXPECT_FALSE(MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()), closed, MiniDumpNormal, nullptr, nullptr,
                                   nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)));
    // Exception pointers that point nowhere are refused, not followed.
    MINIDUMP_EXCEPTION_INFORMATION bad{1, reinterpret_cast<EXCEPTION_POINTERS*>(std::uintptr_t{16}), FALSE};
    EXPECT_FALSE(MiniDumpWriteDump(kProcess, static_cast<DWORD>(::getpid()), File(), MiniDumpNormal, &bad, nullptr,
                                   nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
}

TEST(DumpFormat, EncodedDumpsReadBack)
{
    platform::DumpContents dump;
    dump.processId = 7;
    dump.threadId = 8;
    dump.timeMilliseconds = 1234567890123;
    dump.programPath = "/opt/velix/bin/tovrin";
    dump.exception = platform::DumpException{0xC00000FD, 1, 0x401000, {3, 4, 5}};
    dump.registers.assign(18, 0x55);
    dump.modules = {{0x400000, 0x1000, "tovrin", "/opt/velix/bin/tovrin"}};
    dump.stackThreadId = 8;
    dump.stack = {{0x401000, "tovrin", "main", 16, "/src/main.cpp", 12}, {0x402000, "", "", 0, "", 0}};
    dump.threads = {8, 9};
    std::vector<std::uint8_t> const bytes = platform::EncodeDump(dump);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "VXDUMP\r\n");

    auto const back = dbghelp_test::DecodeDump(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timeMilliseconds, dump.timeMilliseconds);
    EXPECT_EQ(back->exception->parameters, dump.exception->parameters);
    EXPECT_EQ(back->registers, dump.registers);
    ASSERT_EQ(back->stack.size(), 2u);
    EXPECT_EQ(back->stack[0].symbol, "main");
    EXPECT_EQ(back->stack[0].line, 12u);
    EXPECT_EQ(back->modules[0].path, "/opt/velix/bin/tovrin");
    EXPECT_EQ(back->threads, dump.threads);
}
