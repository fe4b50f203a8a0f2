#include <array>
#include <cstddef>

#include "engine_internal.h"

namespace Pendrel {

namespace {

struct Entry {
    TextId id;
    wchar_t const* english;
    wchar_t const* russian;
    wchar_t const* spanish;
};

constexpr Entry kTexts[] = {
    {TextId::InstallStarted, L"Installation of %1 started.", L"Начата установка %1.", L"Se ha iniciado la instalación de %1."},
    {TextId::InstallFinished, L"%1 has been installed.", L"%1 установлен.", L"%1 se ha instalado."},
    {TextId::RepairStarted, L"Repair of %1 started.", L"Начато исправление %1.", L"Se ha iniciado la reparación de %1."},
    {TextId::RepairFinished, L"%1 has been repaired: %2 files restored.", L"%1 исправлен: восстановлено файлов: %2.",
     L"%1 se ha reparado: %2 archivos restaurados."},
    {TextId::RepairNothing, L"%1 is intact: nothing to repair.", L"%1 не повреждён: исправлять нечего.",
     L"%1 está intacto: no hay nada que reparar."},
    {TextId::UninstallStarted, L"Uninstallation of %1 started.", L"Начато удаление %1.",
     L"Se ha iniciado la desinstalación de %1."},
    {TextId::UninstallFinished, L"%1 has been uninstalled.", L"%1 удалён.", L"%1 se ha desinstalado."},
    {TextId::UpgradeStarted, L"Update of %1 started.", L"Начато обновление %1.", L"Se ha iniciado la actualización de %1."},
    {TextId::NotNewer, L"%1 is already at this version or a newer one.", L"%1 уже этой или более новой версии.",
     L"%1 ya tiene esta versión o una más reciente."},
    {TextId::UpgradeFinished, L"%1 has been updated to version %2.", L"%1 обновлён до версии %2.",
     L"%1 se ha actualizado a la versión %2."},
    {TextId::ComponentProgress, L"Component %1 is being processed.", L"Обрабатывается компонент %1.",
     L"Se está procesando el componente %1."},
    {TextId::ComponentInstalled, L"Component %1 has been installed.", L"Компонент %1 установлен.",
     L"El componente %1 se ha instalado."},
    {TextId::ComponentRemoved, L"Component %1 has been removed.", L"Компонент %1 удалён.",
     L"El componente %1 se ha eliminado."},
    {TextId::ComponentNotInstalled, L"Component %1 is not installed.", L"Компонент %1 не установлен.",
     L"El componente %1 no está instalado."},
    {TextId::ComponentIsInstalled, L"Component %1 is installed.", L"Компонент %1 установлен.",
     L"El componente %1 está instalado."},
    {TextId::FileWritten, L"File written: %1", L"Записан файл: %1", L"Archivo escrito: %1"},
    {TextId::FileRemoved, L"File removed: %1", L"Удалён файл: %1", L"Archivo eliminado: %1"},
    {TextId::NotInstalled, L"The product is not installed.", L"Продукт не установлен.", L"El producto no está instalado."},
    {TextId::RelatedInstalled, L"A product of this family is already installed.",
     L"Продукт этого семейства уже установлен.", L"Ya está instalado un producto de esta familia."},
    {TextId::RestartNeeded, L"A restart of the computer completes the change.",
     L"Изменение завершится после перезагрузки компьютера.", L"El cambio se completará al reiniciar el equipo."},
    {TextId::Failed, L"The operation failed and was rolled back: %1", L"Операция не выполнена и отменена: %1",
     L"La operación ha fallado y se ha revertido: %1"},
    {TextId::UnknownComponent, L"The product has no component %1.", L"В продукте нет компонента %1.",
     L"El producto no tiene el componente %1."},
    {TextId::NoSource, L"The distributive cannot be found.", L"Дистрибутив не найден.",
     L"No se encuentra el paquete de distribución."},
    {TextId::BadPackage, L"The package is damaged: %1", L"Пакет повреждён: %1", L"El paquete está dañado: %1"},
    {TextId::RolledBack, L"An interrupted operation was rolled back.", L"Прерванная операция отменена.",
     L"Se ha revertido una operación interrumpida."},
    {TextId::PatchApplied, L"Patch %1 has been applied.", L"Исправление %1 установлено.",
     L"Se ha aplicado la revisión %1."},
    {TextId::PatchFailed, L"The patch %1 could not be applied.", L"Не удалось установить исправление %1.",
     L"No se ha podido aplicar la revisión %1."},
};

} // namespace

std::wstring Text(TextId id, std::wstring const& locale, std::wstring const& argument)
{
    wchar_t const* pattern = L"";
    for (Entry const& entry : kTexts) {
        if (entry.id != id)
            continue;
        pattern = locale == L"ru-RU" ? entry.russian : locale == L"es-ES" ? entry.spanish : entry.english;
        break;
    }
    std::wstring text(pattern);
    // "%2" is the argument's second part, after a tab: two values, one call.
    std::wstring first = argument;
    std::wstring second;
    if (std::size_t const tab = argument.find(L'\t'); tab != std::wstring::npos) {
        first = argument.substr(0, tab);
        second = argument.substr(tab + 1);
    }
    // The later marker first, so that a value holding "%1" is left alone.
    if (std::size_t const at = text.find(L"%2"); at != std::wstring::npos)
        text.replace(at, 2, second);
    if (std::size_t const at = text.find(L"%1"); at != std::wstring::npos)
        text.replace(at, 2, first);
    return text;
}

} // namespace Pendrel
