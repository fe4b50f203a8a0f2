#pragma once
// The credentials dialog program's application object. A view's main makes
// its window (an IDialogHost) and runs the program through it:
//
//     CWrenfoldApp app(host);
//     app.InitInstance();   // returns when the dialog is closed
//
// InitInstance picks the UI language from the product's list, makes the
// dialog over host.Surface() and runs it with host.RunModal.

#include <string>

#include "wrenfold/dialog_surface.h"

class CWrenfoldApp {
public:
    explicit CWrenfoldApp(wrenfold::IDialogHost& host) : m_host(host) {}

    CWrenfoldApp(CWrenfoldApp const&) = delete;
    CWrenfoldApp& operator=(CWrenfoldApp const&) = delete;

    // Runs the dialog modally; returns false, so the program ends when the
    // dialog is closed.
    bool InitInstance();

    // The key name the application's settings would live under.
    std::wstring const& GetRegistryKey() const noexcept { return m_registryKey; }

private:
    wrenfold::IDialogHost& m_host;
    std::wstring m_registryKey;
};
