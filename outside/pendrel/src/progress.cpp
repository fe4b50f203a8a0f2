#include <chrono>
#include <cstring>
#include <thread>

#include "engine_internal.h"
#include "ko/vt_trace.h"
#include "platform/access_rights.h"
#include "platform/file_mapping.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"

namespace Pendrel {

namespace {

// The agent's map and its two events; the agent makes them, we only open them.
constexpr wchar_t kMapName[] = L"Global\\VtInstBaseProv_Progress_Map";
constexpr wchar_t kFreeEventName[] = L"Global\\VtInstBaseProv_Progress_Event";
constexpr wchar_t kWrittenEventName[] = L"Global\\VtInstBaseProv_Progress_Event2";
constexpr std::size_t kMapSize = 32768;
constexpr std::size_t kTextOffset = 12;
constexpr std::size_t kTextMax = 16377;
// A record is present; the agent reads no other bit we would set.
constexpr std::uint32_t kRecordPresent = 0x1;
// The reader takes the map within a second of each pass; a reader that is
// gone must not hold the operation up for long.
constexpr DWORD kFreeWait = 3000;

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

VtBase::CVtTrace& Trace()
{
    static VtBase::CVtTrace trace(L"Pendrel");
    return trace;
}

void PutU32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace

void TraceLine(unsigned level, std::wstring const& text) { Trace().Trace(level, L"%s", text.c_str()); }

void WriteProgress(std::uint32_t code, std::wstring const& text)
{
    Handle const map(OpenFileMappingW(FILE_MAP_WRITE | FILE_MAP_READ, FALSE, kMapName));
    if (!map.Get())
        return;
    Handle const freeEvent(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kFreeEventName));
    Handle const writtenEvent(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kWrittenEventName));
    if (!freeEvent.Get() || !writtenEvent.Get())
        return;
    // Owning the map is not enough: the record before ours may still wait for
    // the reader, which clears the flags once it has taken it.
    // Real time, not the machine's clock, which tests may hold still.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreeWait);
    while (true) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || WaitForSingleObject(freeEvent.Get(), static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
            TraceLine(4, L"Progress map busy, record dropped: " + text);
            return;
        }
        void* const view = MapViewOfFile(map.Get(), FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, kMapSize);
        if (!view) {
            SetEvent(freeEvent.Get());
            return;
        }
        auto* const bytes = static_cast<unsigned char*>(view);
        if (bytes[0] | bytes[1] | bytes[2] | bytes[3]) {
            UnmapViewOfFile(view);
            SetEvent(freeEvent.Get());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::u16string units = platform::ToUtf16(text);
        if (units.size() > kTextMax)
            units.resize(kTextMax);
        // The text first and the flags last: a record is whole once it shows.
        for (std::size_t i = 0; i < units.size(); ++i) {
            bytes[kTextOffset + 2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
            bytes[kTextOffset + 2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
        }
        bytes[kTextOffset + 2 * units.size()] = 0;
        bytes[kTextOffset + 2 * units.size() + 1] = 0;
        PutU32(bytes + 4, code);
        PutU32(bytes + 8, static_cast<std::uint32_t>(units.size()));
        PutU32(bytes, kRecordPresent);
        UnmapViewOfFile(view);
        SetEvent(freeEvent.Get());
        SetEvent(writtenEvent.Get());
        return;
    }
}

} // namespace Pendrel
