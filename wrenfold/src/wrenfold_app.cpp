/*
 * Runs the program's one modal dialog: sets the thread's UI languages first, because the texts
 * loaded afterwards depend on them, then loads the registry key name and hands the dialog to the
 * host.
 */
#include "wrenfold/wrenfold_app.h"

#include <vector>

#include "ko/product_locale.h"
#include "ko/strings.h"
#include "platform/ui_language.h"
#include "qe/messages.h"
#include "wrenfold/dialog_logic.h"
#include "wrenfold/messages.h"

bool CWrenfoldApp::InitInstance()
{
    // The product's languages pick the string table; without them English.
    DWORD size = 0;
    VtBase::GetProductUILanguages(nullptr, &size);
    std::vector<wchar_t> languages(size);
    // A zero size skips the second call; the list ends in a double null.
    if (size == 0 || VtBase::GetProductUILanguages(languages.data(), &size) != 0)
        languages = {L'e', L'n', L'-', L'u', L's', L'\0', L'\0'};
    ULONG count = 0;
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, languages.data(), &count);

    // For the dialog's whole life.
    ko::CoInitializeEx const com;
    m_registryKey = LoadResourceString(wrenfold::msg::RegistryKeyName);

    CWrenfoldDlg dialog(m_host.Surface());
    m_host.RunModal(dialog);
    return false;
}
