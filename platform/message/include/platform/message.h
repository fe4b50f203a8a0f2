#pragma once
// FormatMessage: message texts from a string, a module's message table or
// the system's table, with their inserts (%1 to %99, each optionally with a
// printf type between exclamation marks, "%1!u!"; a bare insert is a string)
// and escapes (%0 ends the text, %n a line break, %r a carriage return, %t a
// tab, "% ", "%.", "%!" and "%%" the character itself; any other character
// after a percent sign stands for itself).
//
// Arguments come from a va_list, read in order with the types the inserts
// give (an insert number the text never names counts as one pointer-sized
// argument), or with FORMAT_MESSAGE_ARGUMENT_ARRAY from an array of
// pointer-sized values. A "*" width or precision takes the next insert
// number ("%1!*d!" takes its width from %1 and its value from %2).
//
// The low byte of the flags is the line width: 0 keeps the text's own line
// breaks, FORMAT_MESSAGE_MAX_WIDTH_MASK turns them into blanks (%n stays a
// break), and a width of 1 to 254 also breaks lines at blanks to that width.

#include <cstdarg>
#include <cstdint>

#include "platform/types.h"

inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

using DWORD_PTR = std::uintptr_t;

// The length of the text stored, without terminator, or 0 with the last error:
// 87 for a bad combination of flags, a missing source or buffer, a malformed
// insert or inserts without arguments; 317 for a message number that neither
// the module nor the system has; 1813 for a module without a message table;
// 1815 for a language the table does not have; 122 when the text and its
// terminator do not fit size characters. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// buffer is the address of a pointer that receives a LocalAlloc block of at
// least size characters; the caller frees it with LocalFree.
//
// source is the format text (FROM_STRING) or the module handle (FROM_HMODULE;
// null is the program). FROM_HMODULE with FROM_SYSTEM looks in the system's
// table when the module has no such message. Language 0 follows the thread's
// user interface languages; a given language must be there.
DWORD FormatMessageW(DWORD flags, void const* source, DWORD messageId, DWORD languageId, wchar_t* buffer,
                     DWORD size, va_list* arguments);
// The same for text in the ANSI code page: the format and string inserts are
// narrow, and a table's text is converted before it is formatted.
DWORD FormatMessageA(DWORD flags, void const* source, DWORD messageId, DWORD languageId, char* buffer,
                     DWORD size, va_list* arguments);
