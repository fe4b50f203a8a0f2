/*
 * Turns each trace call into finished wide text and stores it with its category. The WriteTrace
 * overloads and Dump differ only in how they make the text; all of them end in Keep, the one place
 * that appends. Lines gives the test a copy of what has been kept so far.
 */
#pragma once
// A trace service that keeps every line with its category, from any thread,
// for the tests to look through.

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ko/strings.h"
#include "platform/format.h"
#include "qe/trace_service.h"

namespace meridot_test {

class CTraceLines : public qe::ITraceService {
public:
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        Keep(category, platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // Formatted between va_start and va_end because the arguments can be read only there. The
        // result is a string of its own, so it can be kept afterwards.
        std::wstring text = platform::VFormatW(format, args);
        va_end(args);
        Keep(category, std::move(text));
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        // Formatted as narrow text first and widened afterwards, since the format and its string
        // arguments are narrow.
        Keep(category, as_wstring(platform::VFormatA(format, args)));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        std::wstring text = as_wstring(platform::VFormatA(format, args));
        va_end(args);
        Keep(category, std::move(text));
    }
    // A dump is kept as its title and the bytes in hexadecimal.
    void Dump(_trc_category category, wchar_t const* title, void const* data, ULONG size) override
    {
        // The digits follow the title without a separator, two per byte: title "key" with bytes 01
        // and FF is kept as "key01ff". With size 0 the title stands alone and data is not read.
        std::wstring text = title;
        auto const* bytes = static_cast<unsigned char const*>(data);
        for (ULONG i = 0; i < size; ++i)
            text += platform::FormatW(L"%02x", static_cast<unsigned>(bytes[i]));
        Keep(category, std::move(text));
    }

    std::vector<std::pair<int, std::wstring>> Lines()
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }

private:
    // Takes text that is already formatted, so the lock is held just for the append and slow
    // formatting does not hold up other threads.
    void Keep(int category, std::wstring text)
    {
        std::lock_guard lock(m_lock);
        m_lines.emplace_back(category, std::move(text));
    }
    std::mutex m_lock;
    std::vector<std::pair<int, std::wstring>> m_lines;
};

} // namespace meridot_test
