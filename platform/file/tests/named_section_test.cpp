/*
 * Tests sections that are shared by name and backed by POSIX shared memory, looking both at what
 * the Windows calls return and at the memory object under /dev/shm. One test replays a race: a
 * close on one thread is stopped just after it unlinks a name, while the main thread creates a
 * section of that name. To make this repeatable the program defines its own shm_unlink, which does
 * the real unlink and then passes through UnlinkGate. The gate must be armed before the closing
 * thread starts and opened before that thread is joined.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "file_test_support.h"
#include "platform/errors.h"
#include "platform/file_mapping.h"
#include "platform/named_objects.h"
#include "platform/sync.h"

using namespace file_test;

namespace {

// Holds up, on request, the thread that has just unlinked one shared-memory
// name, so a test can act between that unlink and the caller's next step.
class UnlinkGate {
public:
    // A single instance serves the process, because shm_unlink has no parameter through which a
    // gate could be handed to it.
    static UnlinkGate& Instance()
    {
        static UnlinkGate gate;
        return gate;
    }
    // Clears both flags as well, so the gate can be armed again after an earlier use.
    void HoldAfter(std::string const& name)
    {
        std::lock_guard lock(m_lock);
        m_name = name;
        m_held = false;
        m_open = false;
    }
    // Returns false if no matching unlink arrives within 60 seconds. The lock is released while
    // waiting, which is what lets the other thread enter Unlinked.
    bool WaitHeld()
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_held; });
    }
    void Open()
    {
        std::lock_guard lock(m_lock);
        // Disarms the gate in case nothing was caught, so a late unlink of that name is not held.
        m_name.clear();
        m_open = true;
        m_changed.notify_all();
    }
    void Unlinked(char const* name)
    {
        std::unique_lock lock(m_lock);
        if (m_name.empty() || m_name != name)
            return;
        // Cleared before waiting so that one unlink is held and a later one of the same name, from
        // any thread, goes straight through.
        m_name.clear();
        m_held = true;
        m_changed.notify_all();
        // The wait has a limit, so a test that never calls Open delays this thread for a minute
        // instead of hanging it. Testing m_open also covers an Open that came before the wait
        // began.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_name;
    bool m_held = false;
    bool m_open = false;
};

} // namespace

// The named objects' unlinks pass the gate.
extern "C" int shm_unlink(char const* name)
{
    using Unlink = int (*)(char const*);
    // This definition takes the place of the library's for calls bound to it at load time.
    // RTLD_NEXT finds the next definition in search order; calling shm_unlink by name here would
    // recurse.
    static Unlink const real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "shm_unlink"));
    // The unlink comes first, so by the time a thread is held the name is already free for a new
    // section.
    int const result = real(name);
    UnlinkGate::Instance().Unlinked(name);
    return result;
}

namespace {

using NamedSection = FileTest;

// The name must start with a slash to form a path under /dev/shm. -1 stands for no such object,
// which keeps it apart from a size of 0.
long long ShmSize(std::string const& name)
{
    struct stat st{};
    return ::stat(("/dev/shm" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(NamedSection, HasExactlyItsSizeAndIsSharedByNameUntilTheLastHandle)
{
    wchar_t const* const name = L"Global\\VelixSectionTest";
    std::string const memory = platform::kernel::NamedSectionShmName(name);
    ASSERT_FALSE(memory.empty());
    {
        Handle created(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 202, name));
        ASSERT_NE(created.get(), nullptr) << GetLastError();
        // Creation succeeds for a new and for an existing section alike; the last error is what
        // tells them apart.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(ShmSize(memory), 202) << "the memory is exactly the size asked for, not a page";

        auto* written = static_cast<char*>(MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(written, nullptr) << GetLastError();
        std::memcpy(written, "abc", 3);
        // One byte more than 202 is refused, although it would fit in the same memory page.
        EXPECT_EQ(MapViewOfFile(created, FILE_MAP_READ, 0, 0, 203), nullptr) << "no view past the section";
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

        Handle opened(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"VelixSectionTest"));
        ASSERT_NE(opened.get(), nullptr) << "Global\\ and a plain name are one namespace: " << GetLastError();
        auto* read = static_cast<char const*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read, 3), "abc");
        MEMORY_BASIC_INFORMATION info{};
        // The address lies inside the view, and the answer describes the whole region: its base is
        // the view's start and its size is 202 bytes rounded up to 4096.
        ASSERT_EQ(VirtualQuery(read + 10, &info, sizeof info), sizeof info);
        EXPECT_EQ(info.BaseAddress, read);
        EXPECT_EQ(info.RegionSize, 4096u) << "a view's region is whole pages";
        int notAView = 0;
        EXPECT_EQ(VirtualQuery(&notAView, &info, sizeof info), 0u);

        // The name is in use, so this returns another handle to the 202-byte section and ignores
        // the requested 4096. A view of 4096 bytes then fails.
        Handle again(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name));
        ASSERT_NE(again.get(), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 4096), nullptr) << "it keeps its own size";

        EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, name), nullptr) << "a section holds the name";
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(UnmapViewOfFile(written));
        EXPECT_TRUE(UnmapViewOfFile(read));
    }
    // The scope above ended all three handles, and both views were unmapped before that.
    EXPECT_EQ(ShmSize(memory), -1) << "the memory goes with the last handle";
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Once the last handle's close has taken the section's name, a new section of
// that name may be made at once (by another process, as an agent that starts
// again): the end of the old one must not take the new one's memory.
TEST_F(NamedSection, MadeAgainWhileTheOldOneClosesItKeepsItsMemory)
{
    wchar_t const* const name = L"Global\\VelixSectionMadeAgain";
    std::string const memory = platform::kernel::NamedSectionShmName(name);
    // A plain HANDLE is used because the other thread closes it; a Handle would close it a second
    // time.
    HANDLE const old = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, name);
    ASSERT_NE(old, nullptr) << GetLastError();
    UnlinkGate& gate = UnlinkGate::Instance();
    gate.HoldAfter(platform::kernel::NamedObjectShmName(name));
    std::thread closer([&] { CloseHandle(old); });
    bool const held = gate.WaitHeld();
    // A failed expectation does not return, and that matters here: leaving while the thread is
    // still joinable would end the whole program. The steps below therefore run even when nothing
    // was held, with a null handle for the new section.
    EXPECT_TRUE(held) << "the close never took the name";
    Handle made(held ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 128, name) : nullptr);
    // Saved at once, since the calls that follow may overwrite the last error.
    DWORD const madeError = GetLastError();
    // Has to come before the join, or the join would wait for the held thread to time out.
    gate.Open();
    closer.join();
    ASSERT_TRUE(made.Valid()) << madeError;
    EXPECT_EQ(madeError, ERROR_SUCCESS) << "a new section, not the closing one";
    // The old section had 64 bytes, so 128 shows that the name leads to the new memory after the
    // old close has finished.
    EXPECT_EQ(ShmSize(memory), 128) << "the new section's memory is still there";
    Handle opened(OpenFileMappingW(FILE_MAP_READ, FALSE, name));
    EXPECT_TRUE(opened.Valid()) << GetLastError();
}

TEST_F(NamedSection, RefusesWhatWindowsRefuses)
{
    struct Case {
        wchar_t const* name;
        DWORD size;
        DWORD error;
    } const cases[] = {
        {L"Global\\VelixEmptySection", 0, ERROR_INVALID_PARAMETER},
        {L"Global\\Velix\\Sub", 16, ERROR_PATH_NOT_FOUND},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size);
        EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.size, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The reverse of the clash tested above: here an event holds the name and opening it as a
    // section is refused.
    Handle event(CreateEventW(nullptr, FALSE, FALSE, L"Global\\VelixEventName"));
    ASSERT_NE(event.get(), nullptr);
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"Global\\VelixEventName"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

} // namespace
