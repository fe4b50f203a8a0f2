// The credentials dialog's string table in its two UI languages, registered
// under the program's own module handle.

#include "platform/module_texts.h"
#include "qe/messages.h"
#include "wrenfold/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

using namespace wrenfold::msg;

constexpr LANGID kEnglish = 0x0409;
constexpr LANGID kRussian = 0x0419;

constexpr platform::ModuleText kTexts[] = {
    {kEnglish, RegistryKeyName, L"Brelmont\\Wrenfold"},
    {kEnglish, SaveDone, L"The database settings have been saved."},
    {kEnglish, XmlOpenFailed, L"The configuration file %1 cannot be opened."},
    {kEnglish, XmlNotValid, L"The configuration file has no database settings element."},
    {kEnglish, Heading, L"Database settings of the %1 management server"},
    {kEnglish, CreateUpdated, L"The server's database user has been set up. The database schema is at version "},
    {kEnglish, CreateInstalled, L"The database and the server's database user have been created."},
    {kEnglish, AskUpdate, L"The database already exists and can be updated to the current schema version. Update it?"},
    {kEnglish, CreateUserOnly, L"The database is up to date. The server's database user has been set up."},
    {kEnglish, CreateUserFailed, L"The database is up to date, but the server's database user could not be set up."},
    {kEnglish, CreateFailed, L"The server's database user could not be set up."},
    {kEnglish, AskSaveAnyway,
     L"The server %1 cannot be reached with the user %2. Save the settings anyway?"},
    {kEnglish, XmlSaveFailed, L"The configuration file %1 cannot be saved."},
    {kEnglish, RegistryKeyFailed, L"The registry key %2 cannot be opened (error %1!u!)."},
    {kEnglish, RegistryValueFailed, L"The registry value %2 of the key %3 cannot be read (error %1!u!)."},
    {kEnglish, UpdateRefused,
     L"The database has schema version %1!u!, from which no update leads to version %2!u!. It has been left "
     L"as it is."},

    {kRussian, RegistryKeyName, L"Brelmont\\Wrenfold"},
    {kRussian, SaveDone, L"Параметры базы данных сохранены."},
    {kRussian, XmlOpenFailed, L"Не удаётся открыть файл конфигурации %1."},
    {kRussian, XmlNotValid, L"В файле конфигурации нет элемента параметров базы данных."},
    {kRussian, Heading, L"Параметры базы данных сервера управления %1"},
    {kRussian, CreateUpdated, L"Пользователь базы данных сервера настроен. Версия схемы базы данных: "},
    {kRussian, CreateInstalled, L"База данных и пользователь базы данных сервера созданы."},
    {kRussian, AskUpdate, L"База данных уже существует, её можно обновить до текущей версии схемы. Обновить?"},
    {kRussian, CreateUserOnly, L"База данных не требует обновления. Пользователь базы данных сервера настроен."},
    {kRussian, CreateUserFailed,
     L"База данных не требует обновления, но настроить пользователя базы данных сервера не удалось."},
    {kRussian, CreateFailed, L"Не удалось настроить пользователя базы данных сервера."},
    {kRussian, AskSaveAnyway,
     L"Не удаётся подключиться к серверу %1 от имени пользователя %2. Всё равно сохранить параметры?"},
    {kRussian, XmlSaveFailed, L"Не удаётся сохранить файл конфигурации %1."},
    {kRussian, RegistryKeyFailed, L"Не удаётся открыть раздел реестра %2 (ошибка %1!u!)."},
    {kRussian, RegistryValueFailed, L"Не удаётся прочитать параметр реестра %2 раздела %3 (ошибка %1!u!)."},
    {kRussian, UpdateRefused,
     L"База данных имеет версию схемы %1!u!, обновления с которой до версии %2!u! нет. База данных оставлена без "
     L"изменений."},
};

platform::ModuleTextRegistration const textRegistration(platform::TextTable::Strings, kTexts);

} // namespace
