#pragma once
// What the console and server openers share: the caller's token from
// "UserToken", the failure entry of the session journal, the exception kept
// for the schema, and the network layer's notice of an opened session.

#include <optional>
#include <string>

#include "drumlet/dependency_object.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "platform/types.h"
#include "rix/object_key.h"

namespace qe {
struct IServiceProvider;
class CGuid;
}

namespace VelixServer {

class CSessionActionWriter;

namespace detail {

// The handle the holder keeps; none, or an invalid handle, raises the
// null-argument error for "spUserToken".
HANDLE RequireUserToken(_value_t const& held, char const* function);

// The exception, as the schema's error branch and reply step read it.
void HoldException(Velix::CDependencyObject& activity, SmartPtr<Velix::CDependencyProperty> const& property,
                   EGeneric const& exception);

// The failed opening journaled under this server's own tracking session. A
// lost database connection while journaling replaces the held exception;
// any other failure of the journal is traced and the held one stays.
void JournalFailedOpening(SmartPtr<qe::IServiceProvider> const& provider, CSessionActionWriter& writer,
                          EGeneric const& exception, Velix::CDependencyObject& activity,
                          SmartPtr<Velix::CDependencyProperty> const& property, char const* where);

// A session id held by one opening from before its tracking record is
// opened until the opening has ended: a second opening of the same id waits
// for it, so that an id never gets two tracking records at once and a failed
// opening's close ends its own record.
class CSessionIdClaim {
public:
    explicit CSessionIdClaim(std::wstring id);
    ~CSessionIdClaim();
    CSessionIdClaim(CSessionIdClaim const&) = delete;
    CSessionIdClaim& operator=(CSessionIdClaim const&) = delete;

private:
    std::wstring m_id;
};

// The tracking record of an opening that failed after opening it, closed as
// not requested, so that no record stays open for a session the model does
// not hold. A failure here is traced and dropped: the opening's own is the
// one to report.
void CloseFailedTracking(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId,
                         char const* where);

// The session announced with this server as the endpoint that opened it.
void NotifySessionOpened(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& clientId,
                         Rix::CObjectType const& clientType, qe::CGuid const& session);

} // namespace detail
} // namespace VelixServer
