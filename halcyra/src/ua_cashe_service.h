#pragma once
// The cache of recent user-activity files. Not built yet: its operations
// raise the not-implemented error until they are.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "platform/types.h"

namespace Halcyra {

class CUaCasheServiceCore : public IUaCasheService {
public:
    CUaCasheServiceCore(SmartPtr<qe::IServiceLocator> locator, ULONG lifeTimeSeconds);

    void AddUaFile(std::wstring const& uaId, std::wstring const& path) override;
    SmartPtr<IUaFilesHelper> GetUaFiles(std::wstring const& uaId) override;
    SmartPtr<IUaFilesHelper> GetUaFiles(std::vector<std::wstring> const& uaIds) override;

    // Seconds a file stays in the cache.
    ULONG GetLifeTime() const { return m_lifeTime; }

private:
    qe::CTraceObject m_trace;
    ULONG m_lifeTime;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
