#pragma once
// The agent's error object: a code with the place it was raised at, kept as
// named texts ("Code" as "0x%08X", "File", "Line", "Function", "Description",
// and the "DebugInfo" and "Dump" renderings once asked for), ordered by name
// without regard to case. Thrown by value, caught by reference.

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/exception_pointers.h"
#include "platform/types.h"

namespace VtBase {

// The error interface the catchers use. Texts stay valid until the next call
// on the same object.
class IVtErrorW {
public:
    virtual DWORD GetCode() const = 0;
    virtual wchar_t const* GetDescription() const = 0;
    // "File", "Line" and "Function" with their values, each name and each
    // value followed by a zero character, the whole ended by an empty string.
    virtual wchar_t const* GetDebugInfo() const = 0;
    // Every named value as a line "name: value\r\n"; also kept as "Dump".
    virtual wchar_t const* GetDump() const = 0;
    virtual wchar_t const* GetText() const = 0;
    virtual ~IVtErrorW() = default;
};

class CVtError : public std::exception, public IVtErrorW {
public:
    CVtError(DWORD code, std::wstring const& sourceFile, int line, std::wstring const& function);
    // The description is the code's message with the inserts as %1 to %4.
    CVtError(DWORD code, std::wstring const& sourceFile, int line, std::wstring const& function,
             std::vector<std::wstring> const& inserts);
    // A structured exception (the pointers may be null): the code of the
    // product's range it stands for, the description with the exception's
    // addresses as inserts, and "MiniDumpFile", what WriteMiniDump gave.
    CVtError(DWORD exceptionCode, EXCEPTION_POINTERS const* pointers);

    DWORD GetCode() const override { return m_code; }
    wchar_t const* GetDescription() const override;
    wchar_t const* GetDebugInfo() const override;
    wchar_t const* GetDump() const override;
    wchar_t const* GetText() const override { return GetDump(); }

    DWORD Code() const noexcept { return m_code; }
    // The named texts in their order.
    std::vector<std::pair<std::wstring, std::wstring>> Values() const;
    // The named text, or an empty one.
    std::wstring Value(std::wstring_view name) const;
    void SetValue(std::wstring const& name, std::wstring const& value);
    // The "Description" value.
    std::wstring const& Description() const;
    // The insertion texts the description was formatted with, in their order;
    // kept apart so that a message without markers still tells what failed.
    std::vector<std::wstring> const& Inserts() const noexcept { return m_inserts; }
    char const* what() const noexcept override { return m_what.c_str(); }

private:
    struct NoCase {
        bool operator()(std::wstring const& a, std::wstring const& b) const;
    };

    void Init(std::wstring const& sourceFile, int line, std::wstring const& function,
              std::vector<std::wstring> const* inserts);

    DWORD m_code;
    // The renderings are kept among the values, as asked for, also through a
    // reference to a caught error.
    mutable std::map<std::wstring, std::wstring, NoCase> m_values;
    std::vector<std::wstring> m_inserts;
    std::string m_what;
};

[[noreturn]] void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function);
// The error of a structured exception.
[[noreturn]] void ThrowError(DWORD exceptionCode, EXCEPTION_POINTERS const* pointers);
// The same with three or four insertion texts (a null one counts as empty).
[[noreturn]] void ThrowError(DWORD code, wchar_t const* sourceFile, int line, wchar_t const* function,
                             wchar_t const* insert1, wchar_t const* insert2, wchar_t const* insert3,
                             wchar_t const* insert4 = nullptr);

} // namespace VtBase
