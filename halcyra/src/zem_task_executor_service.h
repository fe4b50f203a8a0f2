#pragma once
// The service through which the task manager starts the workflow of a task
// item: the item's command document chooses the software installation
// ("install") or a remote installation command; anything else is only traced.
// It keeps no state between calls, so calls may overlap.

#include <cstdint>
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "saffen/zem_task.h"

namespace Halcyra {

class CZemTaskExecutorService : public IZemTaskExecutorService {
public:
    explicit CZemTaskExecutorService(SmartPtr<qe::IServiceLocator> locator);

    void Execute(SmartPtr<IZemTaskContext> context, std::uint32_t flags) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
