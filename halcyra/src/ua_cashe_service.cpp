#include "ua_cashe_service.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Halcyra {

CUaCasheServiceCore::CUaCasheServiceCore(SmartPtr<qe::IServiceLocator> locator, ULONG lifeTimeSeconds)
    : m_trace(locator, nullptr), m_lifeTime(lifeTimeSeconds), m_locator(std::move(locator))
{
}

void CUaCasheServiceCore::AddUaFile(std::wstring const&, std::wstring const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CUaCasheServiceCore::AddUaFile",
                                            QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::AddUaFile"));
}

SmartPtr<IUaFilesHelper> CUaCasheServiceCore::GetUaFiles(std::wstring const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CUaCasheServiceCore::GetUaFiles",
                                            QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::GetUaFiles"));
}

SmartPtr<IUaFilesHelper> CUaCasheServiceCore::GetUaFiles(std::vector<std::wstring> const&)
{
    qe::Guard::ThrowNotImplementedException(L"Halcyra::CUaCasheServiceCore::GetUaFiles",
                                            QE_THROW_PLACE("Halcyra::CUaCasheServiceCore::GetUaFiles"));
}

} // namespace Halcyra
