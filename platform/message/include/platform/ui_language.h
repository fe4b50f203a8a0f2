#pragma once
// Language ids and the user interface languages that text lookups follow:
// the thread's preferred languages first, then the user's and the system's
// default, which is English (United States) here.

#include <vector>

#include "platform/types.h"

using LANGID = WORD;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_GERMAN = 0x07;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD LANG_SPANISH = 0x0A;
inline constexpr WORD LANG_FRENCH = 0x0C;
inline constexpr WORD LANG_RUSSIAN = 0x19;

inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;

constexpr LANGID MAKELANGID(WORD primary, WORD sub) { return static_cast<LANGID>((sub << 10) | primary); }
constexpr WORD PRIMARYLANGID(LANGID language) { return static_cast<WORD>(language & 0x3FF); }
constexpr WORD SUBLANGID(LANGID language) { return static_cast<WORD>(language >> 10); }

inline constexpr LANGID LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);  // 0x0400
inline constexpr LANGID LANG_SYSTEM_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT); // 0x0800

inline constexpr DWORD MUI_RESET_FILTERS = 0x001;
inline constexpr DWORD MUI_LANGUAGE_ID = 0x004;
inline constexpr DWORD MUI_LANGUAGE_NAME = 0x008;
inline constexpr DWORD MUI_MERGE_SYSTEM_FALLBACK = 0x010;
inline constexpr DWORD MUI_MERGE_USER_FALLBACK = 0x020;
inline constexpr DWORD MUI_UI_FALLBACK = MUI_MERGE_SYSTEM_FALLBACK | MUI_MERGE_USER_FALLBACK;
inline constexpr DWORD MUI_THREAD_LANGUAGES = 0x040;
inline constexpr DWORD MUI_CONSOLE_FILTER = 0x100;
inline constexpr DWORD MUI_COMPLEX_SCRIPT_FILTER = 0x200;

LANGID GetUserDefaultUILanguage();

// The locale id of a name ("ru-RU", any case) the system knows; 0 with 87 for
// any other name or a null one. Flags are not looked at.
LCID LocaleNameToLCID(wchar_t const* name, DWORD flags);
LANGID GetSystemDefaultUILanguage();

// Sets the calling thread's preferred languages from a list of names
// ("ru-RU\0en-US\0\0") or of hexadecimal ids ("0419\0\0"), at most five; a
// null list clears them. Unknown languages are refused with 87.
BOOL SetThreadPreferredUILanguages(DWORD flags, wchar_t const* languages, ULONG* numLanguages);

// The thread's languages as such a list (names unless MUI_LANGUAGE_ID). With
// MUI_THREAD_LANGUAGES only the thread's own (possibly none); otherwise the
// defaults stand in for an empty list, and the merge flags append the user's
// and the system's default. A null buffer or a size of 0 asks for the size;
// a buffer too small gives 122.
BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* numLanguages, wchar_t* languages, ULONG* bufferSize);

// The calling thread's locale and user-interface language: each thread has
// its own, the user's default until set. SetThreadLocale takes any id (no
// check of the system's list); SetThreadUILanguage returns the language set.
BOOL SetThreadLocale(LCID locale);
LCID GetThreadLocale();
LANGID SetThreadUILanguage(LANGID language);
LANGID GetThreadUILanguage();

namespace platform {

// The languages a text lookup without a language of its own tries, in order:
// the thread's preferred languages, the defaults, each followed by its
// language-neutral form, then the neutral language and English.
std::vector<LANGID> UiLanguageSearchOrder();

} // namespace platform
