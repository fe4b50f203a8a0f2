/*
 * Sends diagnostic text to a list of writers: the debugger, the console or a file. A session holds
 * the stream's lock for its whole life and turns each inserted value into narrow text, which the
 * stream's Write stamps with the time if asked and then hands to the writers in the order they
 * were added. Write takes the same lock again on the session's thread, so that lock has to be
 * re-entrant. The shared streams at the end are built on first use.
 */
#include "ko/debug_stream.h"

#include <cstring>

#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/crt_file.h"
#include "platform/debug_output.h"
#include "platform/systime.h"

void TDebugWriter::Write(char const* text, std::size_t length)
{
    // The copy supplies the terminating zero the call needs, as the text comes with a length only;
    // a zero inside the text ends the output there.
    OutputDebugStringA(std::string(text, length).c_str());
}

TConsoleWriter::TConsoleWriter() : m_output(GetStdHandle(STD_OUTPUT_HANDLE)) {}

void TConsoleWriter::Write(char const* text, std::size_t length)
{
    std::string copy(text, length);
    // Converts in place, which is why the caller's constant text is copied first.
    CharToOemBuffA(copy.data(), copy.data(), static_cast<DWORD>(copy.size()));
    DWORD written = 0;
    WriteConsoleA(m_output, copy.data(), static_cast<DWORD>(copy.size()), &written, nullptr);
}

TFileWriter::TFileWriter(std::string path) : m_path(std::move(path)) {}

// Opens and closes the file for each write, so no handle stays open in between. If the path cannot
// be converted or the file cannot be opened, the text is dropped silently.
void TFileWriter::Write(char const* text, std::size_t length)
{
    std::wstring wide;
    try {
        wide = as_wstring(m_path, 0);
    } VELIX_CATCH_ALL {
        return;
    }
    std::FILE* f = _wfopen(wide.c_str(), L"a+");
    if (!f)
        return;
    std::fwrite(text, 1, length, f);
    std::fclose(f);
}

TPermanentFileWriter::TPermanentFileWriter(std::string const& path)
    : TPermanentFileWriter(as_wstring(path, 0))
{
}

TPermanentFileWriter::TPermanentFileWriter(std::wstring const& path) : m_file(_wfopen(path.c_str(), L"ab"))
{
    // Unbuffered: each record reaches the file in one write.
    if (m_file)
        std::setvbuf(m_file, nullptr, _IONBF, 0);
}

TPermanentFileWriter::~TPermanentFileWriter()
{
    if (m_file)
        std::fclose(m_file);
}

// Binary mode leaves line ends alone, so they are expanded here: "a\nb" is written as "a\r\nb". A
// text that already has "\r\n" gets a second '\r'. The reserve is only an estimate of one line end
// per 16 characters.
void TPermanentFileWriter::Write(char const* text, std::size_t length)
{
    if (!m_file)
        return;
    std::string copy;
    copy.reserve(length + length / 16);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            copy += '\r';
        copy += text[i];
    }
    std::fwrite(copy.data(), 1, copy.size(), m_file);
}

TDebugStream::TDebugStream() = default;

TDebugStream::TDebugStream(SmartPtr<TStreamWriter> const& writer)
{
    m_writers.push_back(writer);
    m_enabled = true;
}

TDebugStream::~TDebugStream() = default;

void TDebugStream::AddWriter(SmartPtr<TStreamWriter> const& writer)
{
    TLock lock(m_lock);
    m_writers.push_back(writer);
    m_enabled = true;
}

void TDebugStream::ClearWriters()
{
    TLock lock(m_lock);
    m_writers.clear();
    m_enabled = false;
}

// Reads the flag without the lock, so the answer may already be out of date. That does no harm to
// a following Write, which looks at the list under the lock and does nothing when it is empty.
bool TDebugStream::GetEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

// Puts a date line before the time when the day of the month differs from that of the last stamp.
// It changes m_lastDay, so it must be called with the lock held.
std::string TDebugStream::stamp()
{
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char buffer[260];
    if (t.wDay == m_lastDay) {
        std::snprintf(buffer, sizeof buffer, "%02hu:%02hu:%02hu.%03hu ", t.wHour, t.wMinute, t.wSecond,
                      t.wMilliseconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02hu.%02hu.%04hu\n%02hu:%02hu:%02hu.%03hu ", t.wDay, t.wMonth, t.wYear,
                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
        m_lastDay = t.wDay;
    }
    return buffer;
}

void TDebugStream::Write(char const* text, std::size_t length)
{
    if (!text || length == 0)
        return;
    TLock lock(m_lock);
    std::string stamped;
    if (TimeStamps) {
        stamped.assign(text, length);
        std::size_t from = 0;
        if (m_atLineStart) {
            std::string const s = stamp();
            stamped.insert(0, s);
            // The search starts behind the stamp, because a stamp with a date line contains a line
            // end of its own that must not be stamped again.
            from = s.size();
            m_atLineStart = false;
        }
        // Given "a\nb\n" at a line start and a 13-character stamp, the first line end is at 14 of
        // 17 characters, so a stamp goes in at 15 and the search resumes at 28. The next line end,
        // at 29 of 30, is the last character and only sets m_atLineStart.
        for (std::size_t at = stamped.find('\n', from); at != std::string::npos; at = stamped.find('\n', from)) {
            if (at + 1 == stamped.size()) {
                m_atLineStart = true; // the stamp comes with the next text
                break;
            }
            std::string const s = stamp();
            stamped.insert(at + 1, s);
            from = at + 1 + s.size();
        }
        text = stamped.data();
        length = stamped.size();
    }
    for (auto const& writer : m_writers)
        writer->Write(text, length);
}

TDebugStreamSession::TDebugStreamSession(TDebugStream& stream) : m_stream(stream) { m_stream.m_lock.Lock(); }

// A copy locks once more, since each destructor unlocks once. Copies must therefore be made and
// destroyed on the thread that holds the lock.
TDebugStreamSession::TDebugStreamSession(TDebugStreamSession const& other) : m_stream(other.m_stream)
{
    m_stream.m_lock.Lock();
}

TDebugStreamSession::~TDebugStreamSession() { m_stream.m_lock.Unlock(); }

TDebugStreamSession& TDebugStreamSession::operator<<(std::string const& text)
{
    m_stream.Write(text.data(), text.size());
    return *this;
}

TDebugStreamSession& TDebugStreamSession::operator<<(basic_const_string<char> const& text)
{
    m_stream.Write(text.data(), text.size());
    return *this;
}

TDebugStreamSession& TDebugStreamSession::operator<<(char const* text)
{
    if (!text)
        text = "<null>";
    m_stream.Write(text, std::strlen(text));
    return *this;
}

TDebugStreamSession& TDebugStreamSession::operator<<(char c)
{
    m_stream.Write(&c, 1);
    return *this;
}

// A message of several lines starts on a line of its own below the type name; a null message is
// printed as "<null>".
TDebugStreamSession& TDebugStreamSession::operator<<(std::exception const& e)
{
    std::string const name = ko::printable_type_name(typeid(e));
    *this << (name.empty() ? std::string("<null>") : name) << ':';
    char const* message = e.what();
    if (message && std::strchr(message, '\n'))
        *this << '\n';
    return *this << message;
}

TDebugStreamSession& TDebugStreamSession::operator<<(_bstr_t const& text)
{
    char const* narrow = static_cast<char const*>(text);
    return *this << narrow;
}

TDebugStreamSession& TDebugStreamSession::operator<<(wchar_t const* text)
{
    if (!text)
        return *this << static_cast<char const*>(nullptr);
    try {
        return *this << as_string(std::wstring(text), 0);
    } VELIX_CATCH_ALL {
        return *this;
    }
}

TDebugStreamSession& TDebugStreamSession::operator<<(unsigned short value) { return *this << std::to_string(value); }

TDebugStream& DebugOut()
{
    static TDebugStream stream(SmartPtr<TStreamWriter>(new TDebugWriter));
    return stream;
}

TDebugStream& ErrorOut()
{
    // Adding the writers in a constructor makes them part of the static's one-time initialisation,
    // so no caller gets the stream with only some of them.
    struct ErrorStream : TDebugStream {
        ErrorStream() : TDebugStream(SmartPtr<TStreamWriter>(new TDebugWriter))
        {
            AddWriter(SmartPtr<TStreamWriter>(new TConsoleWriter));
            AddWriter(SmartPtr<TStreamWriter>(new TFileWriter("c:\\error.log")));
        }
    };
    static ErrorStream stream;
    return stream;
}

TDebugStream& ConsoleOut()
{
    static TDebugStream stream(SmartPtr<TStreamWriter>(new TConsoleWriter));
    return stream;
}

// The lock is held until the returned session is destroyed, so keeping one in a variable blocks
// other threads' output for that long.
TDebugStreamSession DebugOutSession() { return TDebugStreamSession(DebugOut()); }
