// A library with a string table of its own: it gives message 2201 its own
// English and Russian texts.

#include <string>

#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr platform::ModuleText kTexts[] = {
    {0x0409, 2201, L"First library: the argument is wrong."},
    {0x0419, 2201, L"\u041F\u0435\u0440\u0432\u0430\u044F"},
    {0x0409, 5000, L"First library counts %1!u!."},
};
platform::ModuleTextRegistration const texts(platform::TextTable::Strings, kTexts);

} // namespace

extern "C" void ProbeText(unsigned int id, std::wstring* text) { *text = LoadResourceString(id); }
extern "C" void ProbeFormat(unsigned int id, unsigned int value, std::wstring* text)
{
    *text = FormatResourceMessage(id, value);
}
extern "C" HMODULE ProbeSelf() { return g_hSelfInstance; }
