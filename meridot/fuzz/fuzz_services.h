#pragma once
// Services the activity fuzz programs hand their runtime.

#include <cstdarg>
#include <utility>

#include "ko/smart_ptr.h"
#include "platform/format.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"

namespace meridot_fuzz {

// Every line formatted, as a trace writer would, and then dropped: a format
// that does not fit its arguments shows, the disk sees nothing.
class CFormattingTrace : public qe::ITraceService {
public:
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        static_cast<void>(platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const* format, std::va_list args) override
    {
        static_cast<void>(platform::VFormatA(format, args));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

// The store as the object-model service hands it out, for the programs that
// do not link the framework services library (the activities see only the
// interface).
class CStore : public VelixServer::IRixService {
public:
    explicit CStore(SmartPtr<Rix::IRix> rix) : m_rix(std::move(rix)) {}
    SmartPtr<Rix::IRix> GetRix() override { return m_rix; }

private:
    SmartPtr<Rix::IRix> const m_rix;
};

} // namespace meridot_fuzz
