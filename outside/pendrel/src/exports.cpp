// The library's exports: each runs its operation and lets nothing escape.

#include "pendrel/exports.h"

#include "engine.h"
#include "engine_internal.h"
#include "platform/catch_all.h"
#include "vtinstalllib/install_task.h"

namespace {

constexpr unsigned int kFailed = 1603;

} // namespace

extern "C" unsigned int VtInstMain(std::shared_ptr<CInstallContext> context)
{
    try {
        std::wstring text;
        return Pendrel::Install(context, text);
    } VELIX_CATCH_ALL {
        Pendrel::TraceLine(8, L"VtInstMain: unexpected error");
        return kFailed;
    }
}

extern "C" unsigned int VtInstMainSilent(std::shared_ptr<CInstallContext> context, std::wstring& text)
{
    try {
        std::shared_ptr<CCommonInstallTask> const task = context ? context->GetTask() : nullptr;
        int const type = task ? task->GetType() : 0;
        switch (type) {
        case kTaskTypeRepair:
            return Pendrel::Repair(context, text);
        case kTaskTypeUninstall:
            return Pendrel::Uninstall(context, text);
        case kTaskTypeUpgrade:
            return Pendrel::Upgrade(context, text);
        default:
            text = L"Operation " + std::to_wstring(type) + L" is not one the engine runs silently.";
            return kFailed;
        }
    } VELIX_CATCH_ALL {
        text = L"Unexpected error";
        return kFailed;
    }
}

extern "C" unsigned int VtInstIsInstalled(VtInstall::CInstallableComponent component, int* installed,
                                          std::wstring& text)
{
    try {
        return Pendrel::IsComponentInstalled(component, installed, text);
    } VELIX_CATCH_ALL {
        text = L"Unexpected error";
        return kFailed;
    }
}

extern "C" unsigned int VtInstInstallComponent(VtInstall::CInstallableComponent component, std::wstring& text)
{
    try {
        return Pendrel::InstallComponent(component, text);
    } VELIX_CATCH_ALL {
        text = L"Unexpected error";
        return kFailed;
    }
}

extern "C" unsigned int VtInstUninstallComponentEx(VtInstall::CInstallableComponent component, DWORD options,
                                                   bool force, std::wstring& text)
{
    try {
        Pendrel::TraceLine(2, L"VtInstUninstallComponentEx options " + std::to_wstring(options));
        return Pendrel::UninstallComponent(component, force, text);
    } VELIX_CATCH_ALL {
        text = L"Unexpected error";
        return kFailed;
    }
}

extern "C" unsigned int VtGetPatchesList(std::wstring& text)
{
    try {
        return Pendrel::PatchesList(text);
    } VELIX_CATCH_ALL {
        text = L"Unexpected error";
        return kFailed;
    }
}

extern "C" unsigned int VtInstGetPatchesPathList(std::list<CPatch>& patches)
{
    try {
        return Pendrel::PatchesPathList(patches);
    } VELIX_CATCH_ALL {
        return kFailed;
    }
}

extern "C" void VtInstReportEvent(VtInstall::CRequstedOperation operation, DWORD code, std::wstring text)
{
    try {
        Pendrel::ReportPatchEvent(operation, static_cast<std::uint32_t>(code), text);
    } VELIX_CATCH_ALL {
        Pendrel::TraceLine(8, L"VtInstReportEvent: unexpected error");
    }
}
