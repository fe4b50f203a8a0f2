#include "ua_notice_dispatch_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CUaNoticeDispatchServiceCore::CUaNoticeDispatchServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CUaNoticeDispatchServiceCore::DispatchUaNotice(Rix::CObjectKey const&, std::wstring const&, std::uint32_t,
                                                    SmartPtr<VelixServer::CZemObject::CUaCounters const> const&,
                                                    std::uint32_t, std::vector<UaInfoItem> const&,
                                                    std::list<std::wstring> const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CUaNoticeDispatchServiceCore::DispatchUaNotice",
                                            QE_THROW_PLACE("Halcyra::CUaNoticeDispatchServiceCore::DispatchUaNotice"));
}

} // namespace Halcyra
