/*
 * Turns each override into one line of text that a test can compare. An override builds its line
 * first and passes it to Add, which under the mutex either throws, if FailNext has armed it, or
 * appends the line. Calls copies the lines under the same mutex, so a test may read while other
 * threads write. WithoutCloseTimes drops the one field of a session's close line that a running
 * clock would change.
 */
#pragma once
// A session journal that keeps every call it gets, in order, as one line of
// text each; a call can be made to fail.

#include <mutex>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "saffen/tracking_service.h"

namespace meridot_test {

// What an activity hands the journal to write.
using Record = SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>;

inline std::vector<std::wstring> Parameters(Record const& record)
{
    return std::vector<std::wstring>(record->parameters.begin(), record->parameters.end());
}

class CTrackingRecorder : public VelixServer::ITrackingService {
public:
    using ITrackingService::CClientInfo;
    using ITrackingService::CClosingSessionInfo;
    using ITrackingService::COpeningSessionInfo;
    using ITrackingService::CSessionActionInfo;
    using ITrackingService::CSessionInfo;

    void OpenSession(CSessionInfo const& session, CClientInfo const& client, COpeningSessionInfo const& opening,
                     bool updateName) override
    {
        Add(L"open " + session.sessionId + L" " + client.clientClass + L"|" + client.clientType + L"|" +
            client.userSid + L"|" + client.computerSid + L"|" + client.userName + L"|" + client.computerName + L" " +
            std::to_wstring(static_cast<long long>(opening.time)) + (updateName ? L" update" : L""));
    }
    void CloseSession(CSessionInfo const& session, CClosingSessionInfo const& closing) override
    {
        Add(L"close " + session.sessionId + L" " + std::to_wstring(static_cast<long long>(closing.time)) + L" " +
            std::to_wstring(closing.exitCode));
    }
    void WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action) override
    {
        // Each parameter gets its own brackets, so an empty one still shows: codes 512, 512 and 0
        // with the parameters a and an empty text give "action S1 512/512/0 [a] []".
        std::wstring line = L"action " + session.sessionId + L" " + std::to_wstring(action.eventCode) + L"/" +
                            std::to_wstring(action.messageTemplate) + L"/" + std::to_wstring(action.result);
        for (auto const& parameter : action.parameters)
            line += L" [" + parameter + L"]";
        Add(line);
    }
    void CloseAbortedSessions() override { Add(L"close aborted"); }

    // The next call raises an invalid-operation error instead of being kept.
    void FailNext()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fail = true;
    }
    std::vector<std::wstring> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    void Add(std::wstring line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fail) {
            // Cleared before the throw, so one FailNext costs one call: the refused line is lost
            // and the next is kept.
            m_fail = false;
            throw EGeneric(named_value("Text", std::string("journal refused the call")));
        }
        m_calls.push_back(std::move(line));
    }

    mutable std::mutex m_mutex;
    bool m_fail = false;
    std::vector<std::wstring> m_calls;
};

// The recorder's lines without the time of each close: "close <id> <exit code>".
inline std::vector<std::wstring> WithoutCloseTimes(std::vector<std::wstring> calls)
{
    for (auto& call : calls)
        if (call.rfind(L"close ", 0) == 0) {
            // Position 6 is just past "close ", where the id starts. In "close S1 1700 0" the
            // spaces found are at 8 and 13, so "close S1" and " 0" are joined to "close S1 0". The
            // id must hold no space.
            auto const first = call.find(L' ', 6);
            auto const second = call.find(L' ', first + 1);
            call = call.substr(0, first) + call.substr(second);
        }
    return calls;
}

} // namespace meridot_test
