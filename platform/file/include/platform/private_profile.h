#pragma once
// The profile (INI file) calls over files of the machine.
//
// A file is read afresh by every call; there is no cache. Section and key
// names match without regard to case; the first of two same-named sections
// or keys counts. Around names and values blanks and tabs are dropped; a
// value in matching single or double quotes comes back without them from
// GetPrivateProfileStringW. Lines before the first section and lines whose
// first character is ";" are kept in the file and ignored otherwise. A line
// without "=" is a key without value: listed as a key name and as a section
// line, but read as missing (the default comes back).
//
// Encodings: a file that starts with the UTF-16 little-endian mark is read and
// written as UTF-16LE, one that starts with the UTF-8 mark as UTF-8, any other
// as the ANSI code page (GetACP); a new file is ANSI, with "?" for characters
// the page lacks. Lines end with CR LF when written; CR LF, LF and CR are read.
// A file name without a folder is taken in C:\Windows.
//
// Buffer sizes count wide characters. A value that does not fit comes back cut
// to size - 1 characters with the result size - 1; a list (names or section
// lines, each ended by a zero, the list by a second zero) that does not fit is
// cut and ends with two zeros, the result then size - 2.

#include "platform/types.h"

DWORD GetPrivateProfileStringW(wchar_t const* appName, wchar_t const* keyName, wchar_t const* defaultValue,
                               wchar_t* returnedString, DWORD size, wchar_t const* fileName);
// The key's value as a decimal number (leading blanks and digits; a leading
// "-" gives a negative value as Windows gives it), or the default when missing.
UINT GetPrivateProfileIntW(wchar_t const* appName, wchar_t const* keyName, INT defaultValue,
                           wchar_t const* fileName);
DWORD GetPrivateProfileSectionW(wchar_t const* appName, wchar_t* returnedString, DWORD size,
                                wchar_t const* fileName);
DWORD GetPrivateProfileSectionNamesW(wchar_t* returnBuffer, DWORD size, wchar_t const* fileName);
// A null key deletes the section, a null value the key; both null with a null
// section only flushes (nothing to do here). A new key goes after the last key
// of its section, a new section at the end of the file; a key already there
// keeps its spelling and takes the new value.
BOOL WritePrivateProfileStringW(wchar_t const* appName, wchar_t const* keyName, wchar_t const* value,
                                wchar_t const* fileName);
// Replaces the section's lines by the given list ("key=value", each ended by a
// zero, the list by a second zero); a null list deletes the section.
BOOL WritePrivateProfileSectionW(wchar_t const* appName, wchar_t const* lines, wchar_t const* fileName);
