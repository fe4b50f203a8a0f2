/*
 * Builds one process-wide list of preferred UI languages and switches a thread to such a list for
 * the lifetime of a manager object. The list holds the product locale, en-US and the system
 * locale, each ended by a null, with one more null closing the list, which is the form
 * SetThreadPreferredUILanguages takes. Failures go to a handler that only sets the thread's last
 * error, so a failed build leaves the list empty.
 */
#include "reports/common/product_languages.h"

#include <cwchar>
#include <mutex>

#include "ko/product_locale.h"
#include "platform/last_error.h"
#include "platform/locale_name.h"
#include "platform/registry.h"
#include "platform/ui_language.h"

namespace i18n {

void tlm_error_handler::handle(DWORD code)
{
    if (code != 0)
        SetLastError(code);
}

namespace details {

void BuildProductLanguages(wchar_t (&list)[kProductLanguagesSize])
{
    constexpr unsigned kNameSize = 16;
    constexpr wchar_t kEnglish[] = L"en-US";
    std::wmemset(list, 0, kProductLanguagesSize);
    wchar_t system[kNameSize] = {};
    if (GetSystemDefaultLocaleName(system, static_cast<int>(kNameSize)) == 0) {
        tlm_error_handler::handle(GetLastError());
        return;
    }
    wchar_t product[kNameSize] = {};
    DWORD productLength = kNameSize;
    if (DWORD const code = VtBase::ReadProductLocale(HKEY_LOCAL_MACHINE, product, &productLength); code != 0) {
        tlm_error_handler::handle(code);
        return;
    }
    std::size_t const productChars = std::wcslen(product) + 1;
    std::size_t const systemChars = std::wcslen(system) + 1;
    // The counts include the terminators: "ru-RU" and "de-DE" need 6 + 6 + 6 + 1 = 19 characters.
    std::size_t const total = productChars + 6 + systemChars + 1;
    if (total > kProductLanguagesSize) {
        tlm_error_handler::handle(122);
        return;
    }
    wchar_t* at = list;
    std::wmemcpy(at, product, productChars);
    at += productChars;
    std::wmemcpy(at, kEnglish, 6);
    at += 6;
    // The closing extra null is already there from the wmemset at the top.
    std::wmemcpy(at, system, systemChars);
}

template <class TErrorHandler>
CThreadLanguageManager<TErrorHandler>::CThreadLanguageManager(wchar_t const* languages)
{
    ULONG count = 0;
    ULONG size = sizeof(m_saved) / sizeof(m_saved[0]);
    if (GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, m_saved, &size)) {
        m_savedLength = size;
    } else {
        TErrorHandler::handle(GetLastError());
        // Zero tells the destructor that there is no earlier list to put back.
        m_savedLength = 0;
    }
    ULONG set = 0;
    if (!SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, languages, &set))
        TErrorHandler::handle(GetLastError());
}

template <class TErrorHandler>
CThreadLanguageManager<TErrorHandler>::~CThreadLanguageManager()
{
    if (m_savedLength == 0)
        return;
    m_savedLength = 0;
    ULONG set = 0;
    if (!SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, m_saved, &set))
        TErrorHandler::handle(GetLastError());
}

template class CThreadLanguageManager<tlm_error_handler>;

} // namespace details

} // namespace i18n

wchar_t const* GetProductLanguages()
{
    static wchar_t list[i18n::details::kProductLanguagesSize] = {};
    static std::once_flag built;
    // A failed build returns normally, so the flag counts as done and later callers get the empty
    // list without a retry.
    std::call_once(built, [] { i18n::details::BuildProductLanguages(list); });
    return list;
}
