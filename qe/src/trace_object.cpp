#include "qe/trace_service.h"

#include "ko/exceptions.h"

namespace qe {

namespace {

TypeInfo const& TraceKey()
{
    static TypeInfo const key(typeid(ITraceService));
    return key;
}

template <class Source>
SmartPtr<IService> Find(Source const& source, wchar_t const* name)
{
    if (name && source->IsContains(TraceKey(), name))
        return source->Get(TraceKey(), name);
    if (source->IsContains(TraceKey()))
        return source->Get(TraceKey());
    return nullptr;
}

} // namespace

void CTraceObject::Bind(SmartPtr<IService> const& service)
{
    if (!service)
        return;
    auto* trace = dynamic_cast<ITraceService*>(service.get());
    if (!trace) {
        IService const& actual = *service.get();
        throw EBadCastException(typeid(IService), typeid(ITraceService), typeid(actual));
    }
    m_service = SmartPtr<ITraceService>(trace);
}

void CTraceObject::InitTrace(SmartPtr<IServiceProvider> provider, wchar_t const* name)
{
    if (m_service || !provider)
        return;
    Bind(Find(provider, name));
}

void CTraceObject::InitTrace(SmartPtr<IServiceLocator> locator, wchar_t const* name)
{
    if (m_service || !locator)
        return;
    Bind(Find(locator, name));
}

void CTraceObject::WriteTrace(char const* format, ...) const
{
    if (!m_service)
        return;
    std::va_list args;
    va_start(args, format);
    m_service->WriteTrace(ITraceService::Information, format, args);
    va_end(args);
}

void CTraceObject::WriteTrace(wchar_t const* format, ...) const
{
    if (!m_service)
        return;
    std::va_list args;
    va_start(args, format);
    m_service->WriteTrace(ITraceService::Information, format, args);
    va_end(args);
}

void CTraceObject::WriteTrace(ITraceService::_trc_category category, char const* format, ...) const
{
    if (!m_service)
        return;
    std::va_list args;
    va_start(args, format);
    m_service->WriteTrace(category, format, args);
    va_end(args);
}

void CTraceObject::WriteTrace(ITraceService::_trc_category category, wchar_t const* format, ...) const
{
    if (!m_service)
        return;
    std::va_list args;
    va_start(args, format);
    m_service->WriteTrace(category, format, args);
    va_end(args);
}

void CTraceObject::WriteTraceEx(char const* context, std::exception const& e) const
{
    WriteTrace(ITraceService::Exception, "%s Exception\n%s\n", context ? context : "", e.what());
}

void CTraceObject::Dump(wchar_t const* title, void const* data, ULONG size) const
{
    if (m_service)
        m_service->Dump(ITraceService::Information, title, data, size);
}

CTraceBlock::CTraceBlock(SmartPtr<ITraceService> service, ITraceService::_trc_category category, std::wstring context)
    : m_service(std::move(service)), m_category(category), m_context(std::move(context))
{
    // The context is an argument, never a format: it may hold a "%".
    if (m_service)
        m_service->WriteTrace(m_category, L"%sBegin \n", m_context.c_str());
}

CTraceBlock::~CTraceBlock()
{
    if (m_service)
        m_service->WriteTrace(m_category, L"%sEnd\n", m_context.c_str());
}

} // namespace qe
