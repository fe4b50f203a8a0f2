#pragma once
// The exports of the product package engine "Pendrel.dll", as the agent binds
// them by name. Codes: 0 done; 1603 failed (everything rolled back, the
// reason in the text, as a job error message and as a progress record); 1605
// nothing installed; 1638 a product of the family is installed already; 1626
// (component calls only) done, a restart completes it; 1607 (component calls
// only) a number outside 1 to 21, or one the product has no component for. A file in use is
// replaced or removed at the next restart, the text says so.
//
// Tests inject faults with the environment variable VELIX_PENDREL_FAULT:
// "fail:N" fails the operation at its journal step N (after the step is
// journalled, before its change), "crash:N" stops it dead before step N, as
// if the process had died, leaving the journal to the next call.

#include <list>
#include <memory>
#include <string>

#include "platform/types.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/patch.h"
#include "vtinstalllib/response_file.h"

extern "C" {

// Installs the product from the distributive the context's task names.
unsigned int VtInstMain(std::shared_ptr<CInstallContext> context);
// The context's task type: 2 repair, 3 uninstall, 4 upgrade.
unsigned int VtInstMainSilent(std::shared_ptr<CInstallContext> context, std::wstring& text);
unsigned int VtInstIsInstalled(VtInstall::CInstallableComponent component, int* installed, std::wstring& text);
unsigned int VtInstInstallComponent(VtInstall::CInstallableComponent component, std::wstring& text);
unsigned int VtInstUninstallComponentEx(VtInstall::CInstallableComponent component, DWORD options, bool force,
                                        std::wstring& text);
// One line per installed patch, "order;version;packet;severity;description",
// lines apart by CR LF; read from the patch's packet in the cache, else from
// the description its program kept when it applied it.
unsigned int VtGetPatchesList(std::wstring& text);
// The installed patches whose description is at hand (see above), by order.
unsigned int VtInstGetPatchesPathList(std::list<CPatch>& patches);
void VtInstReportEvent(VtInstall::CRequstedOperation operation, DWORD code, std::wstring text);

} // extern "C"
