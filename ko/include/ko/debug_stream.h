#pragma once
// Debug streams: narrow diagnostic text, optionally time-stamped, fanned out
// to writers (debugger, console, files). Records go through a session, which
// holds the stream's mutex so records of different threads do not interleave.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/sync.h"

class TStreamWriter : public virtual SmartPtrObj {
public:
    // Writes exactly length characters; the text need not be terminated.
    virtual void Write(char const* text, std::size_t length) = 0;
};

// To the debugger output.
class TDebugWriter : public TStreamWriter {
public:
    void Write(char const* text, std::size_t length) override;
};

// To the console, converted from the ANSI to the OEM page.
class TConsoleWriter : public TStreamWriter {
public:
    TConsoleWriter();
    void Write(char const* text, std::size_t length) override;

private:
    HANDLE m_output;
};

// Appends to a file opened for each write; a file that cannot be opened loses the text.
class TFileWriter : public TStreamWriter {
public:
    explicit TFileWriter(std::string path);
    void Write(char const* text, std::size_t length) override;

private:
    std::string m_path;
};

// A file kept open for the writer's life; line feeds become carriage return and line feed.
class TPermanentFileWriter : public TStreamWriter {
public:
    explicit TPermanentFileWriter(std::string const& path);
    explicit TPermanentFileWriter(std::wstring const& path);
    ~TPermanentFileWriter() override;
    void Write(char const* text, std::size_t length) override;

private:
    std::FILE* m_file;
};

class TDebugStream {
public:
    TDebugStream();
    explicit TDebugStream(SmartPtr<TStreamWriter> const& writer);
    TDebugStream(TDebugStream const&) = delete;
    TDebugStream& operator=(TDebugStream const&) = delete;
    virtual ~TDebugStream();

    void AddWriter(SmartPtr<TStreamWriter> const& writer);
    void ClearWriters();
    // False when the stream has no writer, so nothing needs building.
    bool GetEnabled() const;
    void Write(char const* text, std::size_t length);
    // The lock every record is written under (re-entrant for its owner): a
    // caller holds it with TLock across several records so that they come
    // out together.
    ILock& GetLock() noexcept { return m_lock; }

    bool TimeStamps = false;

private:
    friend class TDebugStreamSession;
    std::string stamp();

    std::vector<SmartPtr<TStreamWriter>> m_writers;
    TMutex m_lock;
    // Whether there are writers, kept beside them under the lock, so that
    // callers can ask from any thread without waiting for a record to end.
    std::atomic<bool> m_enabled{false};
    bool m_atLineStart = true;
    unsigned short m_lastDay = 0;
};

class TDebugStreamSession {
public:
    explicit TDebugStreamSession(TDebugStream& stream);
    TDebugStreamSession(TDebugStreamSession const& other);
    TDebugStreamSession& operator=(TDebugStreamSession const&) = delete;
    ~TDebugStreamSession();

    TDebugStreamSession& operator<<(std::string const& text);
    TDebugStreamSession& operator<<(basic_const_string<char> const& text);
    TDebugStreamSession& operator<<(char const* text); // a null pointer writes "<null>"
    TDebugStreamSession& operator<<(char c);
    TDebugStreamSession& operator<<(std::exception const& e);
    TDebugStreamSession& operator<<(_bstr_t const& text);
    TDebugStreamSession& operator<<(wchar_t const* text);
    TDebugStreamSession& operator<<(unsigned short value);

private:
    TDebugStream& m_stream;
};

// The process-wide streams.
TDebugStream& DebugOut();   // the debugger
TDebugStream& ErrorOut();   // the debugger, the console and "c:\error.log"
TDebugStream& ConsoleOut(); // the console
TDebugStreamSession DebugOutSession();
