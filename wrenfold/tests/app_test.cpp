// The program's start: the UI language the product's list picks for the
// dialog's texts, and the dialog run through the view's host.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/ui_language.h"
#include "platform/utf16.h"
#include "qe/messages.h"
#include "recording_surface.h"
#include "wrenfold/control_ids.h"
#include "wrenfold/messages.h"
#include "wrenfold/wrenfold_app.h"
#include "wrenfold_test_support.h"

using namespace wrenfold;
using namespace wrenfold_test;

namespace {

// Stands in for the modal loop: RunModal plays a short session against the recording surface and
// returns, so no window is needed.
class RecordingHost : public IDialogHost {
public:
    IDialogSurface& Surface() override { return surface; }
    void RunModal(IDialogEvents& events) override
    {
        ++runs;
        surface.events = &events;
        events.OnInitDialog();
        // Copied before the browse step, so the test sees the heading as initialisation left it.
        heading = surface.texts[IDC_STATIC_HEADER];
        // The user opens nothing and closes the window.
        events.OnBnClickedBrowse();
        // The dialog is a local of InitInstance and dies when that returns, while this host lives
        // on; the pointer must not outlast it.
        surface.events = nullptr;
    }

    RecordingSurface surface;
    int runs = 0;
    std::wstring heading;
};

void StoreProductLocale(HKEY root, std::wstring const& name)
{
    // The terminator is part of the stored bytes, as REG_SZ data expects: "de-DE" makes 12 bytes,
    // not 10.
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(name + L'\0');
    RegSetKeyValueW(root, L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", REG_SZ, bytes.data(),
                    static_cast<DWORD>(bytes.size()));
}

} // namespace

TEST(WrenfoldApp, TheProductsLanguagePicksTheTexts)
{
    struct Case {
        char const* name;
        std::optional<std::wstring> user;
        std::optional<std::wstring> machine;
        bool russian;
    } const cases[] = {
        {"no product locale: English", std::nullopt, std::nullopt, false},
        {"machine's Russian", std::nullopt, L"ru-RU", true},
        {"user's Russian first", L"ru-RU", L"en-US", true},
        {"user's English first", L"en-US", L"ru-RU", false},
        {"a language without texts falls back on English", std::nullopt, L"de-DE", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps one case's stored locale out of the next.
        platform::ScopedMachineRoot root;
        if (c.user)
            StoreProductLocale(HKEY_CURRENT_USER, *c.user);
        if (c.machine)
            StoreProductLocale(HKEY_LOCAL_MACHINE, *c.machine);
        RecordingHost host;
        CWrenfoldApp app(host);
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(host.runs, 1);
        EXPECT_EQ(host.heading.find(L"Vantorel") != std::wstring::npos, true);
        // The product name is in Latin letters in both languages, so a Cyrillic letter has to tell
        // them apart.
        bool const cyrillic = host.heading.find(L'\u0441') != std::wstring::npos; // Cyrillic "es"
        EXPECT_EQ(cyrillic, c.russian) << Narrow(host.heading);
        EXPECT_FALSE(app.GetRegistryKey().empty());
        EXPECT_TRUE(host.surface.boxes.empty());
        ULONG count = 0;
        // InitInstance changes the thread, not the app object; a null list clears that choice
        // before the next case.
        SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count);
    }
}
