// The status pipe: a local program asks for the result of a task by its id
// and reads back the result text the runner recorded.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/sid.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "platform/well_known_sid.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/seh_catcher.h"
#include "vtbase/vt_error.h"

namespace Tovrin {

namespace {

struct PipeComScope {
    PipeComScope() : ok(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~PipeComScope()
    {
        if (ok)
            CoUninitialize();
    }
    PipeComScope(PipeComScope const&) = delete;
    PipeComScope& operator=(PipeComScope const&) = delete;
    bool ok;
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE kind)
{
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(kind, nullptr, known, &size) && EqualSid(sid, known);
}

// Whether the token in force on the thread is the local system account's or
// holds the Administrators group enabled.
bool ThreadIsSystemOrAdministrator()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return false;
    bool granted = false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> user(size);
    if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size))
        granted = IsWellKnown(reinterpret_cast<TOKEN_USER const*>(user.data())->User.Sid, WinLocalSystemSid);
    size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<std::uint8_t> groups(size);
    if (!granted && size && GetTokenInformation(token, TokenGroups, groups.data(), size, &size)) {
        auto const* list = reinterpret_cast<TOKEN_GROUPS const*>(groups.data());
        for (DWORD k = 0; k < list->GroupCount && !granted; ++k) {
            SID_AND_ATTRIBUTES const& group = list->Groups[k];
            granted = (group.Attributes & SE_GROUP_ENABLED) && !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
                      (IsWellKnown(group.Sid, WinBuiltinAdministratorsSid) || IsWellKnown(group.Sid, WinLocalSystemSid));
        }
    }
    CloseHandle(token);
    return granted;
}

} // namespace

std::wstring ParsePipeRequest(unsigned char const* message, std::size_t size)
{
    if (!message || size > 2 * kPipeRequestUnits)
        return {};
    std::size_t units = 0;
    while (2 * units + 1 < size && (message[2 * units] != 0 || message[2 * units + 1] != 0))
        ++units;
    return platform::FromUtf16LeBytes(message, 2 * units);
}

std::vector<std::uint8_t> CService::PipeAnswer(std::wstring const* text)
{
    if (!text)
        return {0, 0};
    std::u16string const units = platform::ToUtf16(*text);
    // The results keep their texts below the count a u16 can carry.
    std::size_t const n = units.size() + 2;
    std::vector<std::uint8_t> answer;
    answer.reserve(2 * n);
    auto const put = [&](char16_t unit) {
        answer.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        answer.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    put(static_cast<char16_t>(n));
    for (char16_t unit : units)
        put(unit);
    put(0);
    return answer;
}

bool CService::PipeClientMayRead(CFuncTraceContext& trace)
{
    if (!ImpersonateNamedPipeClient(m_pipe.GetHandle())) {
        trace.Trace(VtBase::TraceWarning, L"ImpersonateNamedPipeClient error %d.", static_cast<int>(GetLastError()));
        return false;
    }
    bool const granted = ThreadIsSystemOrAdministrator();
    RevertToSelf();
    return granted;
}

void CService::ServePipeClient(CFuncTraceContext& trace)
{
    HANDLE const pipe = m_pipe.GetHandle();
    // A client that says nothing, or a read that keeps failing, ends after a
    // bound: the next client and the stop wait no longer than that.
    std::vector<std::uint8_t> request(2 * kPipeRequestUnits, 0);
    std::size_t received = 0;
    bool tooLong = false;
    bool read = false;
    for (unsigned pass = 0; pass < m_pipeReadPasses && !read; ++pass) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            if (GetLastError() == ERROR_BROKEN_PIPE)
                break;
            Sleep(m_pipeReadPass);
            continue;
        }
        if (available == 0) {
            Sleep(m_pipeReadPass);
            continue;
        }
        DWORD got = 0;
        if (ReadFile(pipe, request.data(), static_cast<DWORD>(request.size()), &got, nullptr)) {
            received = got;
            read = true;
        } else if (GetLastError() == ERROR_MORE_DATA) {
            // A request longer than any task id matches none; the rest of it
            // is read away so that the answer follows the whole message.
            tooLong = true;
            std::vector<std::uint8_t> rest(2048);
            while (!ReadFile(pipe, rest.data(), static_cast<DWORD>(rest.size()), &got, nullptr) &&
                   GetLastError() == ERROR_MORE_DATA) {
            }
            read = true;
        } else if (GetLastError() == ERROR_BROKEN_PIPE) {
            break;
        } else {
            Sleep(m_pipeReadPass);
        }
    }
    std::wstring id;
    if (read && !tooLong) {
        id = ParsePipeRequest(request.data(), received);
        trace.Trace(VtBase::TraceInformation, L"%s", id.c_str());
    }
    std::wstring text;
    bool found = read && !tooLong && !id.empty() && FindResult(id, text);
    // A stored task does not record who stored it: only the local system
    // account and administrators may read results.
    if (found && !PipeClientMayRead(trace)) {
        trace.Trace(VtBase::TraceWarning, L"Result of %s refused to the client", id.c_str());
        found = false;
        text.clear();
    }
    std::vector<std::uint8_t> const answer = PipeAnswer(found ? &text : nullptr);
    DWORD written = 0;
    WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &written, nullptr);
    trace.Trace(VtBase::TraceInformation, L"Answer written: %s (%d bytes)", text.c_str(), static_cast<int>(written));
}

void CService::PipeMain()
{
    CFuncTraceContext trace(L"CService::PipeMain", L"" __FILE__, __LINE__);
    VtBase::CSehCatcher const seh;
    PipeComScope const com;
    HANDLE const pipe = m_pipe.GetHandle();
    while (!m_stop.load()) {
        try {
            if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
                trace.Trace(VtBase::TraceWarning, L"ConnectNamedPipe error %d.", static_cast<int>(GetLastError()));
                // An instance left in a broken state fails every wait at
                // once: disconnect it, and do not spin on a pipe that is gone.
                DisconnectNamedPipe(pipe);
                Sleep(m_pipeReadPass);
                continue;
            }
            ULONG client = 0;
            GetNamedPipeClientProcessId(pipe, &client);
            trace.Trace(VtBase::TraceInformation, L"Client %d connected.", static_cast<int>(client));
            if (client == GetCurrentProcessId()) {
                trace.Trace(VtBase::TraceInformation, L"%s", L"Shutdown");
                break;
            }
            ServePipeClient(trace);
            FlushFileBuffers(pipe);
            DisconnectNamedPipe(pipe);
        } catch (VtBase::CVtError const& error) {
            trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
            DisconnectNamedPipe(pipe);
        } VELIX_CATCH_ALL {
            trace.Trace(VtBase::TraceError, L"%s", L"Unknown error");
            DisconnectNamedPipe(pipe);
        }
    }
    trace.Trace(VtBase::TraceInformation, L"%s", L"PipeMain shutdown");
}

} // namespace Tovrin
