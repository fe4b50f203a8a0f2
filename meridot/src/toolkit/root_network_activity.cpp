/*
 * Registers four dependency properties for a sequence activity and lowers a performance counter
 * whenever the sequence is executed. The property objects are built once as statics; the
 * constructor then registers them on each new instance and gives "Exception" an empty holder.
 * Execute leaves the running of the children to the base class.
 */
#include "meridot/root_network_activity.h"

#include <utility>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "qe/exception_holder.h"
#include "qe/perf.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterRootNetworkProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

} // namespace

wchar_t const* const CRootNetworkActivity::m_name = L"RootNetworkActivity";

SmartPtr<Velix::CDependencyProperty> const CRootNetworkActivity::m_dpReplyChannel = RegisterRootNetworkProperty(L"ReplyChannel");
SmartPtr<Velix::CDependencyProperty> const CRootNetworkActivity::m_dpRequestContext = RegisterRootNetworkProperty(L"RequestContext");
SmartPtr<Velix::CDependencyProperty> const CRootNetworkActivity::m_dpMessage = RegisterRootNetworkProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CRootNetworkActivity::m_dpException = RegisterRootNetworkProperty(L"Exception");

CRootNetworkActivity::CRootNetworkActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpReplyChannel);
    RegisterProperty(m_dpRequestContext);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    // An empty holder stands for no failure, so a reader has to test the pointer it gets and not
    // just whether a value was set.
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus CRootNetworkActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // Every root of the server's schemas lowers the workflow-instance counter
    // as its instance starts, then runs its children in order.
    qe::perf::DecCounterValue(1, 31, 1);
    // The context is moved on here, so nothing placed after the base call could use it.
    return Velix::CSequenceActivity::Execute(std::move(context));
}

} // namespace VelixServer
