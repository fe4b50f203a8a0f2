#pragma once
// The texts a module carries: its string table (what LoadString reads) and
// its message table (what FormatMessage reads with FORMAT_MESSAGE_FROM_HMODULE).
// Each deliverable compiles its tables in and registers them when it is
// loaded, from a static object of its own:
//
//   constexpr platform::ModuleText kTexts[] = {{0x0409, 2201, L"..."}, ...};
//   platform::ModuleTextRegistration const textRegistration(platform::TextTable::Strings, kTexts);
//
// The table is found under the handle of the module whose image holds it (the
// loader's HMODULE), and it goes away when that module is unloaded. Texts are
// not copied: a lookup hands out pointers into the module's own data, as a
// resource pointer is on Windows.

#include <cstddef>
#include <string_view>

#include "platform/module.h"
#include "platform/ui_language.h"

namespace platform {

enum class TextTable { Strings, Messages };

struct ModuleText {
    LANGID language;   // 0x0409 for English (United States), 0 for neutral
    DWORD id;
    wchar_t const* text;
};

class ModuleTextRegistration {
public:
    // The texts must lie in the registering module's own image.
    ModuleTextRegistration(TextTable kind, ModuleText const* texts, std::size_t count);
    template <std::size_t N>
    ModuleTextRegistration(TextTable kind, ModuleText const (&texts)[N]) : ModuleTextRegistration(kind, texts, N)
    {
    }
    ~ModuleTextRegistration();
    ModuleTextRegistration(ModuleTextRegistration const&) = delete;
    ModuleTextRegistration& operator=(ModuleTextRegistration const&) = delete;

    // The module the texts were registered for.
    HMODULE Module() const noexcept { return m_module; }

private:
    HMODULE m_module = nullptr;
    unsigned long long m_cookie = 0;
};

// Texts of a built-in system module ("WinHttp.dll"), kept for the process.
void RegisterBuiltinModuleTexts(std::wstring_view moduleName, TextTable kind, ModuleText const* texts,
                                std::size_t count);

} // namespace platform
