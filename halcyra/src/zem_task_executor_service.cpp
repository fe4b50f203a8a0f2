/*
 * Turns the command XML of a task item into one workflow start. Execute reads the command
 * attribute of the Invoke element, derives schema, command text and key type from it, and starts
 * that schema with the item's context among the properties. An unknown command is traced and set
 * as an error on the context, and Execute returns normally; a null context, XML that does not load
 * or a missing runtime leaves it as an exception.
 */
#include "zem_task_executor_service.h"

#include <string>

#include "ko/strings.h"
#include "ko/xml.h"
#include "message_ids.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "rix/object_key.h"
#include "rixserver/task_context.h"

namespace Halcyra {

namespace {

wchar_t const kExecute[] = L"[Halcyra::CZemTaskExecutorService::Execute] ";
char const kExecuteFunction[] = "Halcyra::CZemTaskExecutorService::Execute";

// The commands that run as remote installation commands rather than as a
// software installation.
bool IsInstallCommand(std::wstring const& command)
{
    // The comparison is exact and case-sensitive: "repair" matches, "Repair" does not.
    for (wchar_t const* known : {L"update", L"uninstall", L"installPatch", L"uninstallAllPatches", L"repair"})
        if (command == known)
            return true;
    return false;
}

} // namespace

CZemTaskExecutorService::CZemTaskExecutorService(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr), m_locator(std::move(locator))
{
}

void CZemTaskExecutorService::Execute(SmartPtr<IZemTaskContext> context, std::uint32_t flags)
{
    qe::CTraceScope const scope(m_trace.GetTraceService(), kExecute);
    if (!context)
        qe::Guard::ThrowNullArgumentException(L"context");
    // Declared before the document so that it is destroyed after it.
    ko::CoInitializeEx const com;

    xml::pdocument document;
    if (!document.put_xml_text(context->GetCommand()))
        qe::Guard::ThrowInvalidOperationException(kExecute, LoadResourceString(msg::TaskNotStarted),
                                                  QE_THROW_PLACE(kExecuteFunction));
    std::wstring const command =
        document.get_checked_node(L"/Invoke").get_checked_attribute(L"command").get_text().wstr();

    std::wstring schema, commandText, keyType;
    Velix::TPropertyMap properties;
    properties[L"Context"] = _value_t(context);
    // "install" starts InstallSoftware and is the one command that passes the flags on; "repair",
    // for example, starts InstallCommand without them.
    if (command == L"install") {
        schema = L"InstallSoftware";
        commandText = L"ZEM\\InternalCommand\\InstallSoftware";
        keyType = L"TaskContext";
        properties[L"Flags"] = _value_t(static_cast<ULONG>(flags));
    } else if (IsInstallCommand(command)) {
        schema = L"InstallCommand";
        commandText = L"InstallCommand";
        keyType = L"InstallCommand";
    } else {
        m_trace.WriteTrace(qe::ITraceService::Exception,
                           L"[Halcyra::CZemTaskExecutorService::Execute] Unknown command type: '%s' for task '%s' and "
                           L"object '%s'",
                           command.c_str(), context->GetTaskId().c_str(), context->GetObjectId().c_str());
        // Nothing would ever run the item again: it fails now instead of
        // staying open.
        try {
            // Thrown and caught on the spot to obtain an EGeneric that SetError can take. If
            // SetError itself fails with an EGeneric, that is traced and Execute still returns
            // normally.
            qe::Guard::ThrowInvalidOperationException(kExecute, LoadResourceString(msg::TaskNotStarted),
                                                      QE_THROW_PLACE(kExecuteFunction));
        } catch (EGeneric& e) {
            try {
                context->SetError(e);
            } catch (EGeneric const& failed) {
                m_trace.WriteTraceEx("[Halcyra::CZemTaskExecutorService::Execute] ", failed);
            }
        }
        return;
    }

    SmartPtr<Velix::CVelixRuntime> const runtime = GetRuntime();
    if (!runtime)
        qe::Guard::ThrowNullArgumentException(L"runtime");
    // The new GUID gives each call a key of its own, so overlapping calls, even for the same item,
    // do not share one.
    SmartPtr<VelixServer::CTaskContext> const task(new VelixServer::CTaskContext(
        Rix::g_NullKey, Rix::MakeObjectKey(L"TaskContext", keyType, qe::CGuid::Generate()->toString()), commandText,
        m_locator));
    VelixServer::StartInternalCommand(runtime, task, schema, properties);
}

} // namespace Halcyra
