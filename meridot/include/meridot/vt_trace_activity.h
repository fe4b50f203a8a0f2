#pragma once
// A workflow's own trace line: a printf-style "FormatMessage" with up to
// eight parameters ("Parameter1".."Parameter8"), written in the category
// "TraceCategory". Schema authors add it by class; it has no factory name.
//
// The format takes only digits and "." between "%" and the conversion:
// e E f g G (a number), o u x X (unsigned 32-bit), d i (signed 32-bit) and
// s (text). Anything else, "%%" and flags or length modifiers among it, is
// refused with the argument error "FormatMessage" (text 125); a format that
// ends inside a conversion with text 124. Nothing is traced then.

#include <cstdint>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace VelixServer {

class CVtTraceActivity : public Velix::CActivity, public virtual SmartPtrObj {
public:
    CVtTraceActivity();
    ~CVtTraceActivity() override;

    // Writes the expanded line as WriteTrace(category, "%s", text).
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

protected:
    // Appends the expanded format to out; the n-th conversion reads
    // Parameter n.
    void DoFormatMessage(std::wstring const& format, std::wstring& out);

    static SmartPtr<Velix::CDependencyProperty> const m_dpCategory;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFormatMessage;
    static std::uint32_t const m_dwNumberParameters = 8;
    static SmartPtr<Velix::CDependencyProperty> const m_dpParameters[m_dwNumberParameters];
};

} // namespace VelixServer
