#include <cstdio>
#include <cwchar>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/trace.h"
#include "platform/debug_output.h"
#include "platform/format.h"

namespace LdapHelper {

namespace {

constexpr std::size_t kTraceBuffer = 2048;

constinit CTraceHandler g_default_trace_sink;

std::string located_message(char const* what, char const* file, int line)
{
    return platform::FormatA("%s File: %s, Line: %d", what, file ? file : "", line);
}

} // namespace

// Made in this order when the plug-in loads, and gone in reverse order.
CExceptionHandler default_exception_handler;
IExceptionHandler* const exception_handler = &default_exception_handler;
std::wstring const all_objects_filter = L"(objectClass=*)";
attr_list const root_attributes{L"defaultNamingContext"};
TCriticalSection object_lock;

constinit std::atomic<ITraceHandler*> trace_handler{&g_default_trace_sink};

void set_trace_handler(ITraceHandler* handler) { trace_handler.store(handler, std::memory_order_seq_cst); }

std::optional<std::wstring> trace_line(wchar_t const* format, va_list args)
{
    if (!format)
        return std::nullopt;
    va_list counted;
    va_copy(counted, args);
    int const length = _vscwprintf(format, counted);
    va_end(counted);
    if (length < 0 || static_cast<std::size_t>(length) >= kTraceBuffer)
        return std::nullopt;
    std::wstring text = platform::VFormatW(format, args);
    std::wstring line = L"[LdapHelper] ";
    line += text;
    line += L"\r\n";
    return line;
}

void CTraceHandler::trace(bool, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    std::optional<std::wstring> line = trace_line(format, args);
    va_end(args);
    if (line)
        OutputDebugStringW(line->c_str());
}

access_denied_exception::access_denied_exception(char const* file, int line)
    : m_message(located_message("Access denied!", file, line))
{
}

size_limit_exception::size_limit_exception(char const* file, int line)
    : m_message(located_message("Size Limit Exeeded!", file, line))
{
}

void CExceptionHandler::raise(ULONG code, std::string const& detail, char const* file, int line)
{
    if (code == 50)
        throw access_denied_exception(file, line);
    if (code == 49)
        throw invalid_credentials_exception(file, line);
    CExceptionHandler error;
    error << detail << ", Code: " << code << ", File: " << (file ? file : "") << ", Line: " << line;
    throw error;
}

void raise_error(ULONG code, std::string const& detail, char const* file, int line)
{
    exception_handler->raise(code, detail, file, line);
    default_exception_handler.raise(code, detail, file, line);
}

bool is_search_error(ULONG code) { return code != 1 && code != 10 && code != 32 && code != 94; }

} // namespace LdapHelper
