#pragma once
// A critical section that lives as long as the object; users enter and leave
// it directly.

#include "platform/critical_section.h"

namespace VtBase {

class CWin32CriticalSection {
public:
    CWin32CriticalSection();
    virtual ~CWin32CriticalSection();
    CWin32CriticalSection(CWin32CriticalSection const&) = delete;
    CWin32CriticalSection& operator=(CWin32CriticalSection const&) = delete;

    operator CRITICAL_SECTION*() { return &m_section; }

private:
    CRITICAL_SECTION m_section;
};

} // namespace VtBase
