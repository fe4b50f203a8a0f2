#pragma once
// What the pool tests share: a trace service that keeps every line with its
// category and lets a test wait for a line, and the service locator the pool
// binds it through.

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "platform/format.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "qe/type_info.h"

namespace dorvel_test {

class TraceSink final : public qe::ITraceService {
public:
    void WriteTrace(_trc_category c, wchar_t const* format, std::va_list args) override
    {
        Add(c, platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category c, char const* format, std::va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        Add(c, std::wstring(text.begin(), text.end()));
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    std::vector<std::pair<int, std::wstring>> Lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines that contain the text.
    std::vector<std::wstring> Containing(std::wstring const& text, int category = -1) const
    {
        std::vector<std::wstring> out;
        for (auto const& [c, line] : Lines()) {
            if (line.find(text) != std::wstring::npos && (category < 0 || c == category))
                out.push_back(line);
        }
        return out;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }
    // Waits until a line holds the text; false when none comes within a
    // generous bound (a hung test fails instead of blocking the run).
    bool WaitFor(std::wstring const& text)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
            for (auto const& line : m_lines) {
                if (line.second.find(text) != std::wstring::npos)
                    return true;
            }
            return false;
        });
    }

private:
    void Add(int category, std::wstring line)
    {
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(category, std::move(line));
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<int, std::wstring>> m_lines;
};

inline SmartPtr<qe::IServiceLocator> LocatorWith(SmartPtr<TraceSink> const& sink, wchar_t const* name = L"Dorvel")
{
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    qe::TypeInfo const type(typeid(qe::ITraceService));
    if (name)
        locator->Add(type, name, SmartPtr<qe::IService>(sink.get()));
    else
        locator->Add(type, SmartPtr<qe::IService>(sink.get()));
    return locator;
}

inline std::wstring ValueText(EGeneric const& e, char const* name)
{
    _value_t const v = e.get_value(name);
    return v.has_value() ? v.as_wstring() : std::wstring(L"<none>");
}

} // namespace dorvel_test
