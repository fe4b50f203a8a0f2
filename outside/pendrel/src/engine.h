#pragma once
// The operations behind the exports. Each returns the code the export gives
// and fills the text; none throws.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "vtinstalllib/install_context.h"
#include "vtinstalllib/patch.h"

namespace Pendrel {

std::uint32_t Install(std::shared_ptr<CInstallContext> const& context, std::wstring& text);
std::uint32_t Repair(std::shared_ptr<CInstallContext> const& context, std::wstring& text);
std::uint32_t Uninstall(std::shared_ptr<CInstallContext> const& context, std::wstring& text);
std::uint32_t Upgrade(std::shared_ptr<CInstallContext> const& context, std::wstring& text);
std::uint32_t IsComponentInstalled(std::uint32_t component, int* installed, std::wstring& text);
std::uint32_t InstallComponent(std::uint32_t component, std::wstring& text);
std::uint32_t UninstallComponent(std::uint32_t component, bool force, std::wstring& text);
std::uint32_t PatchesList(std::wstring& text);
std::uint32_t PatchesPathList(std::list<CPatch>& patches);
void ReportPatchEvent(std::uint32_t operation, std::uint32_t code, std::wstring const& text);

} // namespace Pendrel
