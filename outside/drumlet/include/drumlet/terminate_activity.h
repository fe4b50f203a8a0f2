#pragma once
// Completes its instance at once, with the outputs it has so far; nothing
// after it runs.

#include "drumlet/activity.h"

namespace Velix {

class CTerminateActivity : public CActivity {
public:
    static wchar_t const* const m_name; // "TerminateActivity"

    CTerminateActivity();
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override;
};

} // namespace Velix
