// A stand-in of the hardware-device library for the tests: a module named
// vthwapi that carries family texts of its own (only some of them), so that
// the media description's lookup of its texts can be told apart.
#include "platform/module_texts.h"

namespace {

constexpr platform::ModuleText kVthwapiTexts[] = {
    {0x0409, 3500, L"Touch Memory"},
    {0x0419, 3500, L"Таблетка Touch Memory"},
};
platform::ModuleTextRegistration const g_vthwapiTexts(platform::TextTable::Strings, kVthwapiTexts);

} // namespace
