#pragma once
// Where the directory layer says what it does: one sink for the whole
// plug-in, replaceable while other threads trace.

#include <atomic>
#include <cstdarg>
#include <optional>
#include <string>

namespace LdapHelper {

class ITraceHandler {
public:
    // One trace line from a wide printf-style format (%s wide, %S narrow).
    virtual void trace(bool error, wchar_t const* format, ...) = 0;

protected:
    ~ITraceHandler() = default;
};

// The default sink: the debugger output, whatever the error flag says.
class CTraceHandler : public ITraceHandler {
public:
    void trace(bool error, wchar_t const* format, ...) override;
};

// The finished line "[LdapHelper] text\r\n" of a format and its arguments, or
// nothing when the text would take 2048 characters or more (such traces are
// dropped) or the format is refused. Sinks hand the line on as text, never as
// a format again.
std::optional<std::wstring> trace_line(wchar_t const* format, va_list args);

// The sink every trace of the layer uses; the caller keeps it alive.
extern std::atomic<ITraceHandler*> trace_handler;
void set_trace_handler(ITraceHandler* handler);

} // namespace LdapHelper

// Traces through the sink installed when the trace starts.
#define LDAP_TRACE(error, ...) (::LdapHelper::trace_handler.load()->trace((error), __VA_ARGS__))
