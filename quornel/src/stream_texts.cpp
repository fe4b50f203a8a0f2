// The streams' texts in the messaging library's string table, registered
// under its module handle when the library is loaded.

#include "platform/module_texts.h"
#include "qe/messages.h"

// The messaging library's own handle, so its texts are read from its table.
QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    {kEnglish, 2602, L"The size is larger than 4,294,967,295 bytes."},
};

platform::ModuleTextRegistration const registration(platform::TextTable::Strings, kTexts);

} // namespace
