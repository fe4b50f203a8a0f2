#pragma once
// Texts a plug-in loads from other modules at run time come in the product's
// user-interface language, not in that of the account the server runs as:
// a guard switches the calling thread's preferred languages to the product's
// list for its scope and gives the thread its own list back at the end. No
// step ever fails the caller; a failed system call leaves its code as the
// thread's last error.

#include "platform/types.h"

namespace i18n {

// The error policy of the guards: a code that is not 0 becomes the thread's
// last error, and the guard goes on.
struct tlm_error_handler {
    static void handle(DWORD code);
};

namespace details {

inline constexpr unsigned kProductLanguagesSize = 32;

// Fills the multi-string: the product locale, "en-US", the system's default
// locale and the final terminator; all zero when a name cannot be read or
// the whole does not fit (the handler hears why).
void BuildProductLanguages(wchar_t (&list)[kProductLanguagesSize]);

template <class TErrorHandler>
class CThreadLanguageManager {
public:
    explicit CThreadLanguageManager(wchar_t const* languages);
    virtual ~CThreadLanguageManager();
    CThreadLanguageManager(CThreadLanguageManager const&) = delete;
    CThreadLanguageManager& operator=(CThreadLanguageManager const&) = delete;

private:
    wchar_t m_saved[64] = {};
    ULONG m_savedLength = 0; // 0: nothing to give back
};

} // namespace details

template <class TErrorHandler>
class CPrefferedProductLanguages : public details::CThreadLanguageManager<TErrorHandler> {
public:
    explicit CPrefferedProductLanguages(wchar_t const* productLanguages)
        : details::CThreadLanguageManager<TErrorHandler>(productLanguages)
    {
    }
};

extern template class details::CThreadLanguageManager<tlm_error_handler>;

} // namespace i18n

// The process's product language list, built once on first use.
wchar_t const* GetProductLanguages();
