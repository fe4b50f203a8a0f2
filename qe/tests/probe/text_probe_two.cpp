// A second library with a string table of its own: message 2201 again, with
// another text and in English only.

#include <string>

#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr platform::ModuleText kTexts[] = {
    {0x0409, 2201, L"Second library: the argument is wrong."},
    {0x0409, 5000, L"Second library counts %1!u!."},
};
platform::ModuleTextRegistration const texts(platform::TextTable::Strings, kTexts);

} // namespace

extern "C" void ProbeText(unsigned int id, std::wstring* text) { *text = LoadResourceString(id); }
extern "C" void ProbeFormat(unsigned int id, unsigned int value, std::wstring* text)
{
    *text = FormatResourceMessage(id, value);
}
extern "C" HMODULE ProbeSelf() { return g_hSelfInstance; }
