#pragma once
// The install progress the agent reports to the management server: a list of
// notifications of one install task as one "InstallCommandNotify" request,
// and the single entry through which the agent's progress relay sends it.
#include <cstdint>
#include <list>
#include <string>

#include "platform/systime.h"
#include "quornel_shell/operation.h"

namespace qox {

struct InstallNotification {
    std::int32_t phase = 0; // 0 idle, 1 prepare, 2 running, 3 finished
    FILETIME time{};        // local time
    std::int32_t level = 0; // 0 info, 1 warning, 2 error, 3 critical
    std::uint32_t code = 0;
    std::wstring description;
};

class CInstallCommandNotify : public COperation {
public:
    CInstallCommandNotify(std::wstring const& server, std::wstring const& computerSid, std::wstring const& context,
                          std::list<InstallNotification> const& notifications, std::wstring const& userName,
                          SmartPtr<velix::network::ICommunicationManager> const& manager);

    SmartPtr<velix::messaging::IMessage> CreateMessage() override;

    // The body document of the request, laid out one element per line.
    xml::pdocument CreateBody();

    static std::wstring FormatPhase(std::int32_t phase);
    static std::wstring ForvatLevel(std::int32_t level);
    // The local time as UTC ISO-8601 text, after CorrectTime.
    static std::wstring FormatDate(FILETIME const& localTime);
    // The time, or the last one the process took plus step when it is not at
    // least step after it; the taken value is the new last one.
    static std::uint64_t CorrectTime(std::uint64_t time, std::uint64_t step);
    // Where the correction goes on from (0 at start): for a test that needs
    // the times it gives, whatever ran before it in the process.
    static void SetLastTime(std::uint64_t time);

private:
    std::wstring m_context;
    std::list<InstallNotification> m_notifications;
};

// 0 when the server took the notifications; 0x80004005 with the reason in
// errorText otherwise. Never throws; every call has its own factory,
// operation, manager and session.
std::uint32_t SendInstallCommandNotify(wchar_t const* server, wchar_t const* computerSid, wchar_t const* context,
                                       std::list<InstallNotification> const& notifications,
                                       std::wstring& errorText);

} // namespace qox
