#pragma once
// Keeps the calling thread's last error as it was across calls that set it,
// for code that must not disturb what its caller reads afterwards.

#include "platform/last_error.h"

namespace ko::detail {

class LastErrorKept {
public:
    LastErrorKept() noexcept : m_code(GetLastError()) {}
    ~LastErrorKept() { SetLastError(m_code); }
    LastErrorKept(LastErrorKept const&) = delete;
    LastErrorKept& operator=(LastErrorKept const&) = delete;

private:
    DWORD const m_code;
};

} // namespace ko::detail
