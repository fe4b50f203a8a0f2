#pragma once
// Job messages and their sink: the agent service is one (it sends them to
// the server and the logon desktop); the install contexts own one that
// drops them.

#include <cstdint>
#include <string>
#include <utility>

// Where a message may go; 0 sends it everywhere. They apply to informational
// messages and warnings only: errors go to the server and never to the
// desktop.
inline constexpr std::uint32_t MsgFlagNoServer = 0x10000;
inline constexpr std::uint32_t MsgFlagNoDesktop = 0x20000;
// On the desktop the text alone, without the in-progress heading.
inline constexpr std::uint32_t MsgFlagTextOnly = 0x40000;

// A message is a value: derived messages only fix the kind and are passed
// on as a copy of this base.
class CMsgData {
public:
    enum Kind : std::uint32_t { Information = 0, Warning = 1, Error = 2, CriticalError = 3 };

    CMsgData(std::uint32_t kind, std::wstring text, std::uint32_t code, std::uint32_t flags)
        : text(std::move(text)), kind(kind), flags(flags), code(code)
    {
    }
    CMsgData(CMsgData const&) = default;
    CMsgData& operator=(CMsgData const&) = default;
    virtual ~CMsgData() = default;

    std::wstring text;
    std::uint32_t kind;
    std::uint32_t flags;
    std::uint32_t code;
};

class CInfoMsg : public CMsgData {
public:
    CInfoMsg(std::wstring text, std::uint32_t flags) : CMsgData(Information, std::move(text), 0, flags) {}
    ~CInfoMsg() override = default;
};

class CErrorMsg : public CMsgData {
public:
    CErrorMsg(std::wstring text, std::uint32_t code, std::uint32_t flags)
        : CMsgData(Error, std::move(text), code, flags)
    {
    }
    ~CErrorMsg() override = default;
};

class CCriticalErrorMsg : public CMsgData {
public:
    CCriticalErrorMsg(std::wstring text, std::uint32_t code, std::uint32_t flags)
        : CMsgData(CriticalError, std::move(text), code, flags)
    {
    }
    ~CCriticalErrorMsg() override = default;
};

// The operations keep this order: Msg, then the destructor.
class IMsgWriter {
public:
    // The message is the callee's copy.
    virtual void Msg(CMsgData message) = 0;
    virtual ~IMsgWriter() = default;
};
