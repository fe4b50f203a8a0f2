#include "meridot/vt_trace_activity.h"

#include <cstddef>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "platform/format.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/trace_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterTraceProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

[[noreturn]] void RefuseFormat(unsigned text)
{
    qe::Guard::ThrowArgumentException(L"FormatMessage", LoadResourceString(text));
}

// The segment formatted with its one value by the Windows rules, into a
// buffer of 256 characters that doubles until the text fits.
template <class T>
std::wstring FormatSegment(std::wstring const& segment, T value)
{
    std::vector<wchar_t> buffer(256);
    for (;;) {
        int const written = _snwprintf(buffer.data(), buffer.size(), segment.c_str(), value);
        if (written >= 0 && static_cast<std::size_t>(written) < buffer.size())
            return std::wstring(buffer.data(), static_cast<std::size_t>(written));
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

} // namespace

SmartPtr<Velix::CDependencyProperty> const CVtTraceActivity::m_dpCategory = RegisterTraceProperty(L"TraceCategory");
SmartPtr<Velix::CDependencyProperty> const CVtTraceActivity::m_dpFormatMessage =
    RegisterTraceProperty(L"FormatMessage");
SmartPtr<Velix::CDependencyProperty> const CVtTraceActivity::m_dpParameters[CVtTraceActivity::m_dwNumberParameters] = {
    RegisterTraceProperty(L"Parameter1"), RegisterTraceProperty(L"Parameter2"), RegisterTraceProperty(L"Parameter3"),
    RegisterTraceProperty(L"Parameter4"), RegisterTraceProperty(L"Parameter5"), RegisterTraceProperty(L"Parameter6"),
    RegisterTraceProperty(L"Parameter7"), RegisterTraceProperty(L"Parameter8"),
};

CVtTraceActivity::CVtTraceActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpCategory);
    RegisterProperty(m_dpFormatMessage);
    for (SmartPtr<Velix::CDependencyProperty> const& parameter : m_dpParameters)
        if (parameter)
            RegisterProperty(parameter);
}

CVtTraceActivity::~CVtTraceActivity() = default;

Velix::CActivity::EStatus CVtTraceActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::ITraceService> const trace(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(qe::ITraceService)));
    int const category = GetValue(m_dpCategory).as_int();
    std::wstring const format = GetValue(m_dpFormatMessage).as_wstring();
    std::wstring text;
    DoFormatMessage(format, text);
    // The expanded text is never read as a format again.
    trace->WriteTrace(static_cast<qe::ITraceService::_trc_category>(category), L"%s", text.c_str());
    return Closed;
}

void CVtTraceActivity::DoFormatMessage(std::wstring const& format, std::wstring& out)
{
    std::size_t position = 0;
    std::uint32_t parameter = 0;
    for (;;) {
        std::size_t const percent = format.find(L'%', position);
        if (percent == std::wstring::npos) {
            out.append(format, position, std::wstring::npos);
            return;
        }
        std::size_t conversion = percent + 1;
        while (conversion < format.size() &&
               ((format[conversion] >= L'0' && format[conversion] <= L'9') || format[conversion] == L'.'))
            ++conversion;
        if (conversion >= format.size())
            RefuseFormat(msg::TraceFormatIncomplete);
        std::wstring const segment = format.substr(position, conversion - position + 1);
        wchar_t const kind = format[conversion];
        // A ninth conversion has no parameter: refused as a conversion the
        // activity cannot take.
        if (parameter >= m_dwNumberParameters)
            RefuseFormat(msg::TraceFormatConversion);
        switch (kind) {
        case L'E':
        case L'G':
        case L'e':
        case L'f':
        case L'g':
            out += FormatSegment(segment, GetValue(m_dpParameters[parameter]).as_double());
            break;
        case L'X':
        case L'o':
        case L'u':
        case L'x':
            out += FormatSegment(segment, static_cast<std::uint32_t>(GetValue(m_dpParameters[parameter]).as_ulong()));
            break;
        case L'd':
        case L'i':
            out += FormatSegment(segment, static_cast<std::int32_t>(GetValue(m_dpParameters[parameter]).as_int()));
            break;
        case L's': {
            std::wstring const value = GetValue(m_dpParameters[parameter]).as_wstring();
            out += FormatSegment(segment, value.c_str());
            break;
        }
        default:
            RefuseFormat(msg::TraceFormatConversion);
        }
        position = conversion + 1;
        ++parameter;
    }
}

} // namespace VelixServer
