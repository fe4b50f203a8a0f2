#pragma once
// The session-action journal's entry point. The static WriteSessionAction is
// the one place that applies the server's tracking switch before an entry
// reaches the tracking service; the toolkit's writers go through it too.
// The activity writes the entries an earlier activity of the schema built
// (one record or a list of them) into the session's journal, and records a
// failure in "Exception" instead of failing the schema.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "saffen/tracking_service.h"

namespace qe {
struct IServiceProvider;
}

namespace VelixServer {

class CWriteSessionActionActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "WriteSessionActionActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CWriteSessionActionActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Drops the entry when the server's tracking setting does not journal
    // its event, else hands it to the tracking service. A missing service and
    // every failure of the write reach the caller unchanged.
    static void WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                   ITrackingService::CSessionInfo const& session,
                                   ITrackingService::CSessionActionInfo const& record);

protected:
    // The run of Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);

private:
    void Write(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId,
               SmartPtr<ITrackingService::CSessionActionInfo> const& record);
};

} // namespace VelixServer
