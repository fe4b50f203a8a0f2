#include "zem_task_executor_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CZemTaskExecutorService::CZemTaskExecutorService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CZemTaskExecutorService::Execute(SmartPtr<IZemTaskContext>, std::uint32_t)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CZemTaskExecutorService::Execute",
                                            QE_THROW_PLACE("Halcyra::CZemTaskExecutorService::Execute"));
}

} // namespace Halcyra
