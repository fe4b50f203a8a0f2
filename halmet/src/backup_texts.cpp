// The provider's texts of the backup file, of backup and of restore.

#include "platform/module_texts.h"

namespace {

// Numbers 117 to 125 match the MessageId values that ThrowFileError passes to LoadResourceString,
// so both sides must be renumbered together. In 150 the column is %2 although it comes first in
// the sentence: the table is insert 1 there, as it is in 151.
constexpr platform::ModuleText kBackupTexts[] = {
    {0x0409, 117, L"The backup file cannot be opened."},
    {0x0409, 118, L"The backup file cannot be read."},
    {0x0409, 119, L"The file is not a backup file."},
    {0x0409, 120, L"The backup information of the backup file cannot be read."},
    {0x0409, 121, L"The backup file cannot be created."},
    {0x0409, 122, L"The backup file cannot be written."},
    {0x0409, 123, L"The header of the backup file cannot be read or is damaged."},
    {0x0409, 124, L"A table record of the backup file is damaged."},
    {0x0409, 125, L"A value of the backup file cannot be read or is damaged."},
    {0x0409, 150, L"The text in column %2 of table %1 has characters that the backup file's code page cannot hold."},
    {0x0409, 151, L"A binary value of table %1 is too large for the backup file."},
};

::platform::ModuleTextRegistration const backupTexts(::platform::TextTable::Strings, kBackupTexts);

} // namespace
