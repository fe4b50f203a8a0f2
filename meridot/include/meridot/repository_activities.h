#pragma once
// The software repository as consoles see it: "GetZemRepositoryInfo" lists
// the installation packages and patches into a ".vtrps" file that the
// schema's file reply sends; "ApplyZemRepository" adds packages from the
// request's attachments and removes them, answering one "Software" result
// per item and journaling each (514/515); the error activity journals a
// request the schema refused.
//
// The sender's message id and attachment names become file names here:
// each must be one plain file name, and a moved attachment never replaces
// a file.

#include <cstdint>
#include <string>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"

namespace VelixServer {

class CGetZemRepositoryInfoActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "GetZemRepositoryInfoActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpFile;
    // The listing file, for the deletion after the reply.
    static SmartPtr<Velix::CDependencyProperty> const m_dpTempFiles;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    CGetZemRepositoryInfoActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

class CApplyZemRepositoryActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "ApplyZemRepositoryActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpInMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpOutMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CApplyZemRepositoryActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // "a.b.c.d": the high and low halves of version, then of build.
    static std::wstring VersionText(std::uint32_t version, std::uint32_t build);
    // Moves the file to the path without replacing what is there; across
    // devices it is copied and the source deleted. A failure raises the
    // system error of its code.
    static void MoveWithoutReplacing(std::wstring const& source, std::wstring const& destination,
                                     char const* function);
};

class CApplyZemRepositoryErrorActivity : public Velix::CActivity {
public:
    static wchar_t const* const m_name; // "CApplyZemRepositoryErrorActivity"
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionId;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    static SmartPtr<Velix::CDependencyProperty> const m_dpSessionActionInfo;

    CApplyZemRepositoryErrorActivity();
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;
};

} // namespace VelixServer
