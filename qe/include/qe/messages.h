#pragma once
// The message texts of a deliverable: its string table, looked up by message
// id so that texts follow the user interface language, and the formatting of
// texts with FormatMessage inserts (%1, %2!u! ...).
//
// Every deliverable with texts of its own compiles these helpers in and reads
// its own table: LoadResourceString and the others are private to the module
// that includes this header (never bound to another module's copy), and each
// such module defines its own g_hSelfInstance, normally with
// QE_DEFINE_SELF_INSTANCE() in one of its sources. A program may instead set
// it to null, which names the program itself.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "platform/module.h"

// Marks a name as private to the module it is compiled into.
#define VELIX_MODULE_LOCAL __attribute__((visibility("hidden")))

// The module whose string table this deliverable reads.
extern HMODULE g_hSelfInstance VELIX_MODULE_LOCAL;

namespace qe {

// One value for an insert of a message: wide or narrow text, or an integer of
// up to 64 bits, widened by its own signedness. Other types do not convert, so
// a value the inserts cannot take does not compile. Text is referred to, not
// copied: an insert lives only as long as the call it is an argument of.
class MessageInsert {
public:
    enum class Kind : unsigned char { WideText, NarrowText, Integer };

    MessageInsert(wchar_t const* text) noexcept : m_kind(Kind::WideText), m_wide(text) {}
    MessageInsert(std::wstring const& text) noexcept : MessageInsert(text.c_str()) {}
    MessageInsert(char const* text) noexcept : m_kind(Kind::NarrowText), m_narrow(text) {}
    MessageInsert(std::string const& text) noexcept : MessageInsert(text.c_str()) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && sizeof(T) <= 8)
    MessageInsert(T value) noexcept
        : m_kind(Kind::Integer),
          m_integer(static_cast<std::uint64_t>(
              static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(value)))
    {
    }
    template <class E>
        requires std::is_enum_v<E>
    MessageInsert(E value) noexcept : MessageInsert(static_cast<std::underlying_type_t<E>>(value))
    {
    }

    Kind GetKind() const noexcept { return m_kind; }
    wchar_t const* WideText() const noexcept { return m_wide; }
    char const* NarrowText() const noexcept { return m_narrow; }
    std::uint64_t Integer() const noexcept { return m_integer; }

private:
    Kind m_kind;
    union {
        wchar_t const* m_wide;
        char const* m_narrow;
        std::uint64_t m_integer;
    };
};

template <class... Args>
concept MessageInserts = (std::convertible_to<Args const&, MessageInsert> && ...);

// The shared work behind the helpers below, for any module.

// The text of a string of the module's table; when there is none (or it is
// empty), the fallback "<ERROR (e) LOADING STRING: id, g_hSelfInstance = h>"
// with the last error, the id and the handle as a pointer.
std::wstring LoadModuleString(HMODULE module, unsigned int id);
// The format text with its inserts filled from the values in order (%1 is the
// first). Text of the other width than an insert takes is converted through
// the ANSI code page. The format text itself comes back when FormatMessage
// refuses it, when an insert names a value that is not there, or when it takes
// a number where text is given or text where a number is given.
std::wstring FormatMessageInserts(std::wstring const& format, std::initializer_list<MessageInsert> inserts);
// The module's text of the id, formatted with the values.
std::wstring FormatModuleMessage(HMODULE module, unsigned int id, std::initializer_list<MessageInsert> inserts);

// The handle of the module whose image holds the address.
HMODULE ModuleOfAddress(void const* address);

} // namespace qe

VELIX_MODULE_LOCAL inline std::wstring LoadResourceString(unsigned int id)
{
    return qe::LoadModuleString(g_hSelfInstance, id);
}

template <class... Args>
    requires qe::MessageInserts<Args...>
VELIX_MODULE_LOCAL inline std::wstring FormatMessageString(std::wstring const& format, Args const&... args)
{
    return qe::FormatMessageInserts(format, {args...});
}

template <class... Args>
    requires qe::MessageInserts<Args...>
VELIX_MODULE_LOCAL inline std::wstring FormatResourceMessage(unsigned int id, Args const&... args)
{
    return qe::FormatModuleMessage(g_hSelfInstance, id, {args...});
}

// The name the database subsystems know the same helper by: the module's
// format text of the id with its inserts, or the unformatted text when
// formatting fails.
template <class... Args>
    requires qe::MessageInserts<Args...>
VELIX_MODULE_LOCAL inline std::wstring FormatResourceString(unsigned int id, Args const&... args)
{
    return FormatResourceMessage(id, args...);
}

// Defines this module's g_hSelfInstance as its own handle, set when the module
// is loaded.
#define QE_DEFINE_SELF_INSTANCE() HMODULE g_hSelfInstance = qe::ModuleOfAddress(&g_hSelfInstance)
