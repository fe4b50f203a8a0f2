#include "shutdown_event.h"

#include <cstdio>
#include <string>

#include "platform/handles.h"
#include "platform/native_objects.h"
#include "platform/sync.h"

namespace servicehost {

namespace {

constexpr wchar_t kName[] = L"\\VtSrvShutdown_Event";
// EVENT_ALL_ACCESS: the host both waits on nothing and sets the event; the
// readers open it for synchronize access alone.
constexpr ACCESS_MASK kAllAccess = 0x001F0003;

} // namespace

ShutdownEvent::~ShutdownEvent()
{
    if (m_event != nullptr) {
        CloseHandle(m_event);
    }
}

bool ShutdownEvent::Create(std::string* error)
{
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, kName);
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, OBJ_OPENIF, nullptr, nullptr};
    HANDLE event = nullptr;
    NTSTATUS const status = ZwCreateEvent(&event, kAllAccess, &attributes, NotificationEvent, FALSE);
    if (!NT_SUCCESS(status)) {
        char text[64];
        std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
        *error = text;
        return false;
    }
    // One that a stopped server of this machine still holds open is set.
    if (status == STATUS_OBJECT_NAME_EXISTS) {
        ResetEvent(event);
    }
    m_event = event;
    return true;
}

void ShutdownEvent::Set()
{
    if (m_event != nullptr) {
        SetEvent(m_event);
    }
}

} // namespace servicehost
