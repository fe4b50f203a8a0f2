// The activities around the configuration load, the configuration queries
// and the configuration changes: names, constructors with their defaults, and
// the load root's run. The change announcement, the child-server request and
// its parse run in child_configuration_activities.cpp.

#include "meridot/config/configuration_activities.h"

#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/perf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"

namespace VelixServer {

namespace {

_value_t ConfigurationNoMessage() { return _value_t(SmartPtr<velix::messaging::IMessage>()); }
_value_t NoException() { return _value_t(SmartPtr<qe::CExceptionHolder>()); }
_value_t NoFiles() { return _value_t(std::vector<std::wstring>()); }
_value_t ConfigurationText(wchar_t const* text) { return _value_t(std::wstring(text)); }

} // namespace

wchar_t const* const CLoadZemConfigurationRootActivity::m_name = L"LoadZemConfigurationRootActivity";
wchar_t const* const CGetServerLogTemplatesActivity::m_name = L"GetServerLogTemplatesActivity";
wchar_t const* const CZemConfigurationChangedActivity::m_name = L"ZemConfigurationChangedActivity";
wchar_t const* const CGetChildServerConfigurationActivity::m_name = L"GetChildServerConfigurationActivity";
wchar_t const* const CZemConfigurationParseActivity::m_name = L"ZemConfigurationParseActivity";
wchar_t const* const CGetSecurityDomainInfoActivity::m_name = L"GetSecurityDomainInfoActivity";
wchar_t const* const CSetServersPropertiesActivity::m_name = L"SetServersPropertiesActivity";
wchar_t const* const CSetServersPropertiesErrorActivity::m_name = L"SetServersPropertiesErrorActivity";

// The load root -------------------------------------------------------------

CLoadZemConfigurationRootActivity::CLoadZemConfigurationRootActivity() : Velix::CSequenceActivity(1)
{
    RegisterProperty(m_dpException);
    SetValue(m_dpException, NoException());
}

Velix::CActivity::EStatus CLoadZemConfigurationRootActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // Every root of the server's schemas lowers the workflow-instance counter
    // as its instance starts, then runs its children in order.
    qe::perf::DecCounterValue(1, 31, 1);
    return Velix::CSequenceActivity::Execute(std::move(context));
}

// The configuration queries -------------------------------------------------

// State reports and change announcements ------------------------------------

CZemConfigurationChangedActivity::CZemConfigurationChangedActivity() : Velix::CActivity(133)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpChildServerMessage);
    SetValue(m_dpChildServerMessage, ConfigurationNoMessage());
    RegisterProperty(m_dpLocalChanged);
    SetValue(m_dpLocalChanged, _value_t(false));
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, ConfigurationText(L"Console"));
    RegisterProperty(m_dpTamselType);
    SetValue(m_dpTamselType, ConfigurationText(L"TamselMonitoring"));
    RegisterProperty(m_dpTamselConfigType);
    SetValue(m_dpTamselConfigType, ConfigurationText(L"TamselConfiguration"));
    RegisterProperty(m_dpTamselMessage);
    SetValue(m_dpTamselMessage, ConfigurationNoMessage());
    RegisterProperty(m_dpParentServerMessage);
    SetValue(m_dpParentServerMessage, ConfigurationNoMessage());
}

CGetChildServerConfigurationActivity::CGetChildServerConfigurationActivity() : Velix::CSequenceActivity(135)
{
    RegisterProperty(m_dpServerKey);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
    SetValue(m_dpException, NoException());
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, ConfigurationText(L"Console"));
    RegisterProperty(m_dpTamselType);
    SetValue(m_dpTamselType, ConfigurationText(L"TamselMonitoring"));
    RegisterProperty(m_dpTamselMessage);
    SetValue(m_dpTamselMessage, ConfigurationNoMessage());
    RegisterProperty(m_dpParentServerMessage);
    SetValue(m_dpParentServerMessage, ConfigurationNoMessage());
}

CZemConfigurationParseActivity::CZemConfigurationParseActivity() : Velix::CActivity(137)
{
    RegisterProperty(m_dpServerKey);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpTempFiles);
}

// Server-side information and settings --------------------------------------

CGetServerLogTemplatesActivity::CGetServerLogTemplatesActivity() : Velix::CActivity(119)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpFile);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, NoFiles());
    RegisterProperty(m_dpTempFileUri);
    SetValue(m_dpTempFileUri, NoFiles());
    RegisterProperty(m_dpTempFileNamespaces);
    SetValue(m_dpTempFileNamespaces, NoFiles());
    RegisterProperty(m_dpException);
}

CGetSecurityDomainInfoActivity::CGetSecurityDomainInfoActivity() : Velix::CActivity(145)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, NoFiles());
}

CSetServersPropertiesActivity::CSetServersPropertiesActivity() : Velix::CActivity(97)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpLocalChanged);
    SetValue(m_dpLocalChanged, _value_t(true));
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpChildServersMessage);
    SetValue(m_dpChildServersMessage, ConfigurationNoMessage());
    RegisterProperty(m_dpChildServersList);
    SetValue(m_dpChildServersList, _value_t(std::vector<SmartPtr<SmartPtrObj>>()));
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

CSetServersPropertiesErrorActivity::CSetServersPropertiesErrorActivity() : Velix::CActivity(99)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

} // namespace VelixServer
