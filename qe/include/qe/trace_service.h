#pragma once
// Trace sinks found through a service locator, and the trace object through
// which components write to them. Trace calls never raise.

#include <cstdarg>
#include <exception>
#include <string>

#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/service.h"

namespace qe {

struct ITraceService : IService {
    // 0 information, 1 and 2 warning, any other value error.
    enum _trc_category : std::int32_t { Information = 0, Warning = 1, Exception = 2, Error = 3 };

    virtual void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) = 0;
    virtual void WriteTrace(_trc_category category, wchar_t const* format, ...) = 0;
    virtual void WriteTrace(_trc_category category, char const* format, std::va_list args) = 0;
    virtual void WriteTrace(_trc_category category, char const* format, ...) = 0;
    virtual void Dump(_trc_category category, wchar_t const* title, void const* data, ULONG size) = 0;
};

class CTraceObject {
public:
    CTraceObject() = default;
    CTraceObject(SmartPtr<ITraceService> service) : m_service(std::move(service)) {}
    CTraceObject(SmartPtr<IServiceProvider> provider, wchar_t const* name) { InitTrace(std::move(provider), name); }
    CTraceObject(SmartPtr<IServiceLocator> locator, wchar_t const* name) { InitTrace(std::move(locator), name); }

    // Binds the trace service registered under the name, else the unnamed
    // one; a bound object is never rebound.
    void InitTrace(SmartPtr<IServiceProvider> provider, wchar_t const* name);
    void InitTrace(SmartPtr<IServiceLocator> locator, wchar_t const* name);

    void WriteTrace(char const* format, ...) const;
    void WriteTrace(wchar_t const* format, ...) const;
    void WriteTrace(ITraceService::_trc_category category, char const* format, ...) const;
    void WriteTrace(ITraceService::_trc_category category, wchar_t const* format, ...) const;
    // "<context> Exception\n<what>\n" in category 2.
    void WriteTraceEx(char const* context, std::exception const& e) const;
    void Dump(wchar_t const* title, void const* data, ULONG size) const;

    SmartPtr<ITraceService> GetTraceService() const { return m_service; }

private:
    void Bind(SmartPtr<IService> const& service);

    SmartPtr<ITraceService> m_service;
};

// Writes "<context>Begin \n" when built and "<context>End\n" when it goes,
// however the scope is left.
class CTraceBlock {
public:
    CTraceBlock(SmartPtr<ITraceService> service, ITraceService::_trc_category category, std::wstring context);
    ~CTraceBlock();
    CTraceBlock(CTraceBlock const&) = delete;
    CTraceBlock& operator=(CTraceBlock const&) = delete;

private:
    SmartPtr<ITraceService> m_service;
    ITraceService::_trc_category m_category;
    std::wstring m_context;
};

// Brackets a function in the trace: "<prefix>Begin \n" when made and
// "<prefix>End\n" when it ends, also when an exception leaves the scope, both
// in its category. A null prefix writes as an empty one; without a trace
// service nothing is written. The scope holds the service until it ends.
class CTraceScope {
public:
    CTraceScope(SmartPtr<ITraceService> service, wchar_t const* prefix,
                ITraceService::_trc_category category = ITraceService::Information);
    // The provider's trace service, found as a trace object with no name
    // finds it (the unnamed registration).
    CTraceScope(SmartPtr<IServiceProvider> provider, wchar_t const* prefix,
                ITraceService::_trc_category category = ITraceService::Information);
    ~CTraceScope();
    CTraceScope(CTraceScope const&) = delete;
    CTraceScope& operator=(CTraceScope const&) = delete;

private:
    SmartPtr<ITraceService> m_service;
    ITraceService::_trc_category m_category;
    std::wstring m_prefix;
};

} // namespace qe
