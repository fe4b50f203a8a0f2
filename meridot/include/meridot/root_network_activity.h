#pragma once
// The root of every schema that serves a request from the network: it holds
// the request, its reply channel and request context as the channel
// dispatcher set them, and the exception slot to which the schema's
// activities bind their own "Exception". It runs its children in order.

#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace VelixServer {

class CRootNetworkActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "RootNetworkActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpReplyChannel;
    static SmartPtr<Velix::CDependencyProperty> const m_dpRequestContext;
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    // An empty object value until an activity of the schema stores one.
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CRootNetworkActivity();

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
