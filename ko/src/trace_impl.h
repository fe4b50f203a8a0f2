#pragma once
// The working half of the trace writer: settings, line building and outputs.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/crt_locale.h"
#include "platform/types.h"

namespace VtBase {

// One whole reading of the registry switches, never changed once published.
// Writers take the current one and keep it for the call, so a reload never
// shows them half a change.
struct TraceSettings {
    DWORD enableMask = 0;
    DWORD paramsMask = 0;
    DWORD contextMask = 0;
    DWORD commonFileFlag = 0;
    std::wstring filePath; // empty: lines reach no file
    HANDLE console = nullptr;
};

// The current settings. Writers copy the pointer under a lock held for just
// that copy and never while they format or write; a reload swaps in a new one.
class TraceSettingsSlot {
public:
    std::shared_ptr<TraceSettings const> Load() const
    {
        std::lock_guard lock(m_lock);
        return m_settings;
    }
    void Store(std::shared_ptr<TraceSettings const> settings)
    {
        {
            std::lock_guard lock(m_lock);
            m_settings.swap(settings);
        }
        // The old settings go when their last writer lets go of them.
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<TraceSettings const> m_settings;
};

class CTraceImpl {
public:
    explicit CTraceImpl(std::wstring traceName);
    virtual ~CTraceImpl();
    virtual bool Reload();
    virtual bool IsEnabled() const;
    virtual bool IsLevelEnabled(unsigned level) const;
    virtual bool IsContext(unsigned context) const;
    virtual bool IsTimeEnabled() const;
    virtual bool IsMillisecondsEnabled() const;

    void Write(unsigned level, char const* format, va_list args);
    void Write(unsigned level, wchar_t const* format, va_list args);
    void Dump(unsigned level, wchar_t const* title, void const* data, ULONG size, unsigned flags);

    CTraceImpl(CTraceImpl const&) = delete;
    CTraceImpl& operator=(CTraceImpl const&) = delete;

private:
    bool ReadSettings(TraceSettings& settings) const;
    // The settings to write a message of this level with, or null.
    std::shared_ptr<TraceSettings const> SettingsFor(unsigned level) const;
    std::string FormatLine(TraceSettings const& settings, unsigned level, std::string_view message) const;
    void Output(TraceSettings const& settings, unsigned level, std::string const& line) const;

    // The runtime locale messages are formatted with: the writer's lines have
    // always been Russian (decimal comma, Cyrillic page for the other width's
    // texts). Null when the runtime has no such locale: then the plain rules.
    struct LocaleDeleter {
        void operator()(platform_crt_locale* locale) const { _free_locale(locale); }
    };
    std::unique_ptr<platform_crt_locale, LocaleDeleter> const m_locale;
    std::wstring const m_name;
    std::string const m_namePrefix; // "[name] " in the trace's code page
    TraceSettingsSlot m_settings;
    // Copies of the masks for the queries and the cheap test of a disabled writer.
    std::atomic<DWORD> m_enableMask{0};
    std::atomic<DWORD> m_paramsMask{0};
    std::atomic<DWORD> m_contextMask{0};
    std::atomic<DWORD> m_commonFileFlag{0};
    std::mutex m_reloading;
};

} // namespace VtBase
