#pragma once
// The trace writer of one trace source. Its switches live in the registry below
// HKLM\SYSTEM\CurrentControlSet\Services\VtTrace\Trace (shared values, a subkey
// per source, Force* overrides); each message becomes one line with optional
// date, time and identity prefixes and a level mark, sent to a trace file, the
// debugger and the console as the switches say. Tracing is off unless the
// registry turns it on; a trace call never throws and leaves the caller's last
// Win32 error as it found it. Any thread may write at any time, also while
// another reloads the settings.

#include <cstdarg>
#include <memory>

#include "platform/types.h"

namespace VtBase {

// Levels a message is written at; a level is a bit of the enable mask.
inline constexpr unsigned TraceInformation = 2;
inline constexpr unsigned TraceWarning = 4;
inline constexpr unsigned TraceError = 8;
// Also sent to the debugger with a notice that the break was left out.
inline constexpr unsigned TraceBreak = 16;

// Dump flags: the item width (bytes unless one of these) and the number base
// (hexadecimal unless DumpDecimal or DumpBinary).
inline constexpr unsigned DumpHex = 0x1;
inline constexpr unsigned DumpDecimal = 0x2;
inline constexpr unsigned DumpBinary = 0x4;
inline constexpr unsigned DumpWords = 0x40;
inline constexpr unsigned DumpDoubleWords = 0x80;
// Each item as the system's message text of that number.
inline constexpr unsigned DumpMessageText = 0x400;

class ITrace {
public:
    virtual void Trace(unsigned level, char const* format, ...) = 0;
    virtual void Trace(unsigned level, wchar_t const* format, ...) = 0;
    virtual void TraceV(unsigned level, char const* format, va_list args) = 0;
    virtual void TraceV(unsigned level, wchar_t const* format, va_list args) = 0;
    // The data as rows of hexadecimal items below the title, as one message.
    virtual void Dump(unsigned level, wchar_t const* title, void const* data, ULONG size, unsigned flags) = 0;

protected:
    ~ITrace() = default;
};

class CTraceImpl;

class CVtTrace : public ITrace {
public:
    // Loads the settings at once. Should that fail by an exception, the writer
    // stays inert: it writes nothing and every query answers false.
    explicit CVtTrace(wchar_t const* traceName);

    void Trace(unsigned level, char const* format, ...) override;
    void Trace(unsigned level, wchar_t const* format, ...) override;
    void TraceV(unsigned level, char const* format, va_list args) override;
    void TraceV(unsigned level, wchar_t const* format, va_list args) override;
    void Dump(unsigned level, wchar_t const* title, void const* data, ULONG size, unsigned flags) override;

    virtual ~CVtTrace();
    // Reads the settings again; false when the trace key cannot be opened (the
    // old settings then stay).
    virtual bool Reload();
    // Some level enabled and some output or prefix switch in the low byte on.
    virtual bool IsEnabled();
    virtual bool IsLevelEnabled(unsigned level);
    // Equality with the configured context, not a bit test.
    virtual bool IsContext(unsigned context);
    virtual bool IsTimeEnabled();
    virtual bool IsMillisecondsEnabled();

    CVtTrace(CVtTrace const&) = delete;
    CVtTrace& operator=(CVtTrace const&) = delete;

private:
    std::unique_ptr<CTraceImpl> m_impl;
};

} // namespace VtBase
