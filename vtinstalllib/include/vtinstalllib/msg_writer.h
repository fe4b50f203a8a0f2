#pragma once
// The sink of a job's messages: the agent service is one (it sends them to
// the server and the logon desktop); the install contexts own one that
// drops them.

#include <cstdint>
#include <string>

struct CMsgData {
    enum Kind : std::int32_t { Information = 0, Error = 1, CriticalError = 2 };

    std::wstring text;
    std::uint32_t code = 0;
    Kind kind = Information;
};

// The operations keep this order: Msg, then the destructor.
class IMsgWriter {
public:
    // The message is the callee's.
    virtual void Msg(CMsgData message) = 0;
    virtual ~IMsgWriter() = default;
};
