#include "quornel_shell/install_command_notify.h"

#include <exception>
#include <memory>
#include <mutex>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/last_error.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/throw_place.h"
#include "quornel/messaging_factories.h"
#include "quornel_shell/op_factory.h"
#include "quornel_shell/shell_trace.h"

namespace qox {

namespace {

// One millisecond in FILETIME units.
constexpr std::uint64_t kMillisecond = 10000;

struct LastTime {
    std::mutex lock;
    std::uint64_t value = 0;
};

LastTime& TheLastTime()
{
    static LastTime last;
    return last;
}

std::uint64_t ToUint64(FILETIME const& time)
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME ToFileTime(std::uint64_t value)
{
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// A thread whose COM cannot be initialised for the call (one already in
// another apartment): reported as no known kind of failure.
struct ComNotInitialised {
    HRESULT result;
};

// COM for the calling thread, in the multithreaded apartment, for one call.
class CComInit {
public:
    CComInit()
    {
        HRESULT const result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(result))
            throw ComNotInitialised{result};
    }
    ~CComInit() { CoUninitialize(); }
    CComInit(CComInit const&) = delete;
    CComInit& operator=(CComInit const&) = delete;
};

} // namespace

CInstallCommandNotify::CInstallCommandNotify(std::wstring const& server, std::wstring const& computerSid,
                                             std::wstring const& context,
                                             std::list<InstallNotification> const& notifications,
                                             std::wstring const& userName,
                                             SmartPtr<velix::network::ICommunicationManager> const& manager)
    : COperation(L"InstallCommandNotify", server, computerSid, userName, manager), m_context(context),
      m_notifications(notifications)
{
}

std::wstring CInstallCommandNotify::FormatPhase(std::int32_t phase)
{
    switch (phase) {
    case 0:
        return L"idle";
    case 1:
        return L"prepare";
    case 2:
        return L"running";
    case 3:
        return L"finished";
    default:
        qe::Guard::ThrowArgumentException(L"Phase", L"Unknows notification phase",
                                          QE_THROW_PLACE("qox::CInstallCommandNotify::FormatPhase"));
    }
}

std::wstring CInstallCommandNotify::ForvatLevel(std::int32_t level)
{
    switch (level) {
    case 0:
        return L"info";
    case 1:
        return L"warning";
    case 2:
        return L"error";
    case 3:
        return L"critical";
    default:
        qe::Guard::ThrowArgumentException(L"Message Level", L"Unknows message level",
                                          QE_THROW_PLACE("qox::CInstallCommandNotify::ForvatLevel"));
    }
}

std::uint64_t CInstallCommandNotify::CorrectTime(std::uint64_t time, std::uint64_t step)
{
    LastTime& last = TheLastTime();
    std::lock_guard<std::mutex> guard(last.lock);
    std::uint64_t taken = time;
    if (time < last.value || time - last.value < step) {
        qe::CTraceObject(ShellTraceService())
            .WriteTrace(qe::ITraceService::Warning,
                        L"[qox::CInstallCommandNotify::CorrectTime] Time is equal to previous time. Force add some ms!");
        taken = last.value + step;
    }
    last.value = taken;
    return taken;
}

void CInstallCommandNotify::SetLastTime(std::uint64_t time)
{
    LastTime& last = TheLastTime();
    std::lock_guard<std::mutex> guard(last.lock);
    last.value = time;
}

std::wstring CInstallCommandNotify::FormatDate(FILETIME const& localTime)
{
    FILETIME utc{};
    if (!LocalFileTimeToFileTime(&localTime, &utc))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("qox::CInstallCommandNotify::FormatDate"));
    FILETIME const corrected = ToFileTime(CorrectTime(ToUint64(utc), kMillisecond));
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&corrected, &fields))
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("qox::CInstallCommandNotify::FormatDate"));
    return qe::SystemTime2Iso8601Time(fields);
}

xml::pdocument CInstallCommandNotify::CreateBody()
{
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"InstallCommandNotify");
    root << xml::attribute(L"context") << m_context;
    for (InstallNotification const& notification : m_notifications) {
        xml::pnode item = root << xml::element(L"Notification");
        item << xml::element(L"Phase") << FormatPhase(notification.phase);
        item << xml::element(L"DateGenerated") << FormatDate(notification.time);
        item << xml::element(L"Level") << ForvatLevel(notification.level);
        item << xml::element(L"Code") << static_cast<ULONG>(notification.code);
        item << xml::element(L"Description") << notification.description;
    }
    document.normalize_text();
    return document;
}

SmartPtr<velix::messaging::IMessage> CInstallCommandNotify::CreateMessage()
{
    qe::CTraceScope scope(ShellTraceService(), L"[qox::CInstallCommandNotify::CreateMessage] ");
    xml::pdocument const body = CreateBody();
    return GetCommunicationManager()->GetEnvironment()->GetMessagingFactories()->CreateMessage(
        0, L"InstallCommandNotify", body);
}

std::uint32_t SendInstallCommandNotify(wchar_t const* server, wchar_t const* computerSid, wchar_t const* context,
                                       std::list<InstallNotification> const& notifications, std::wstring& errorText)
{
    errorText.clear();
    try {
        CComInit const com;
        SmartPtr<IOpFactory> factory(
            new COpFactory(server ? server : L"", SmartPtr<velix::network::ICommunicationManager>()));
        std::shared_ptr<IOperation> operation = factory->MakeInstallCommandNotify(
            computerSid ? computerSid : L"", context ? context : L"", notifications, nullptr);
        operation->ExecOperation();
        operation.reset();
        factory = SmartPtr<IOpFactory>();
        return 0;
    } catch (EGeneric const& e) {
        errorText = velix::messaging::GetMessageExceptionDescription(e);
    } catch (std::exception const& e) {
        errorText = as_wstring(e.what());
    } VELIX_CATCH_ALL {
        errorText = L"unknown exception";
    }
    return 0x80004005u;
}

} // namespace qox
