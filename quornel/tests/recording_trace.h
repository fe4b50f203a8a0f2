/*
 * Formats each traced line at the moment of the call and keeps it in memory with its category. The
 * WriteTrace overloads all end in Keep: the variadic ones pass their arguments on as a va_list,
 * and the wide text is turned into UTF-8 on the way. One mutex guards the two parallel vectors,
 * and readers get copies made under it, so they can search while other threads go on tracing.
 */
#pragma once
// A trace service that keeps every line written to it, from any thread, for
// the tests to look through.

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "qe/trace_service.h"

namespace quornel_test {

class CRecordingTrace final : public qe::ITraceService {
public:
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        Keep(category, as_string(platform::VFormatW(format, args), static_cast<int>(CP_UTF8)));
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // A va_list matches the overload that takes one better than it matches the ellipsis, so
        // this call goes there and not back into itself.
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        Keep(category, platform::VFormatA(format, args));
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // How many lines begin with the text.
    std::size_t CountStarting(std::string const& prefix) const
    {
        std::size_t count = 0;
        // Lines returns a copy, so the mutex is free during the search and lines traced meanwhile
        // are not counted. With position 0, rfind can match at the very start and nowhere else.
        for (auto const& line : Lines())
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // How many lines hold the text.
    std::size_t CountContaining(std::string const& text) const
    {
        std::size_t count = 0;
        for (auto const& line : Lines())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    std::vector<std::string> InCategory(_trc_category category) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (std::size_t i = 0; i < m_lines.size(); ++i)
            if (m_categories[i] == category)
                result.push_back(m_lines[i]);
        return result;
    }

    // Forgets every line, and the memory they took.
    void Clear()
    {
        // Declared before the lock, so they are destroyed after it is released and the old lines
        // are freed outside the mutex. Swapping also gives away the capacity, which clear() would
        // keep.
        std::vector<std::string> lines;
        std::vector<_trc_category> categories;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.swap(lines);
        m_categories.swap(categories);
    }

private:
    void Keep(_trc_category category, std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_categories.push_back(category);
    }

    mutable std::mutex m_mutex;
    // Entry i here belongs to entry i of m_categories; both are changed together under the mutex.
    std::vector<std::string> m_lines;
    std::vector<_trc_category> m_categories;
};

} // namespace quornel_test
