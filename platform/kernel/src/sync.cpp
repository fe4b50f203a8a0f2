#include "platform/sync.h"

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "dispatcher.h"
#include "objects.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/native_objects.h"
#include "platform/wait.h"
#include "shared_object.h"
#include "thread_object.h"

using namespace platform::kernel;

namespace {

bool IsNamed(wchar_t const* name) { return name && *name; }

// The root of the object namespace is for the native calls only.
bool IsWin32Name(wchar_t const* name)
{
    if (name[0] != L'\\')
        return true;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
}

template <class Local, SharedObject::Kind kind>
bool IsKind(Object const& object)
{
    if (dynamic_cast<Local const*>(&object))
        return true;
    auto const* shared = dynamic_cast<SharedObject const*>(&object);
    return shared && shared->GetKind() == kind;
}

HANDLE Publish(std::shared_ptr<Object> object, DWORD access, SECURITY_ATTRIBUTES const* attributes, bool existed)
{
    HANDLE const handle = InsertHandle(std::move(object), access, attributes && attributes->bInheritHandle);
    if (handle)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE CreateNamed(SharedObject::Kind kind, wchar_t const* name, SharedObject::Params const& params, DWORD access,
                   SECURITY_ATTRIBUTES const* attributes)
{
    if (!IsWin32Name(name))
        return nullptr;
    bool existed = false;
    SharedObject::Params kept = params;
    if (attributes)
        kept.descriptor = attributes->lpSecurityDescriptor;
    auto shared = SharedObject::Create(kind, name, kept, existed);
    if (!shared)
        return nullptr;
    // Creating what exists opens it, with the access a create asks for.
    if (DWORD const error = existed ? shared->CheckAccess(access) : ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return Publish(std::move(shared), access, attributes, existed);
}

HANDLE OpenNamed(SharedObject::Kind kind, DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name)
{
    if (!IsNamed(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!IsWin32Name(name))
        return nullptr;
    auto shared = SharedObject::Open(kind, name);
    if (!shared)
        return nullptr;
    DWORD const access = MapAccess(*shared, desiredAccess);
    if (DWORD const error = shared->CheckAccess(access)) {
        SetLastError(error);
        return nullptr;
    }
    return InsertHandle(std::move(shared), access, inheritHandle != FALSE);
}

template <class Local, SharedObject::Kind kind, class LocalOp, class SharedOp>
BOOL Apply(HANDLE handle, DWORD requiredAccess, LocalOp localOp, SharedOp sharedOp)
{
    auto object = ReferenceHandleOfKind(handle, requiredAccess, IsKind<Local, kind>);
    if (!object)
        return FALSE;
    if (auto* local = dynamic_cast<Local*>(object.get())) {
        DWORD error;
        {
            std::lock_guard lock(DispatcherLock());
            error = localOp(*local);
        }
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    return sharedOp(static_cast<SharedObject&>(*object)) ? TRUE : FALSE;
}

struct SignalRequest {
    Object* object;
    Thread* self;
};

// The signal half of SignalObjectAndWait, under the dispatcher lock.
bool SignalLocked(void* argument)
{
    auto const& request = *static_cast<SignalRequest*>(argument);
    DWORD error = ERROR_SUCCESS;
    if (auto* event = dynamic_cast<Event*>(request.object))
        event->SetLocked();
    else if (auto* mutex = dynamic_cast<Mutex*>(request.object))
        error = mutex->ReleaseLocked(*request.self);
    else if (auto* semaphore = dynamic_cast<Semaphore*>(request.object))
        error = semaphore->ReleaseLocked(1, nullptr);
    if (error != ERROR_SUCCESS)
        SetLastError(error);
    return error == ERROR_SUCCESS;
}

bool IsSignallable(Object const& object)
{
    return IsKind<Event, SharedObject::Kind::Event>(object) || IsKind<Mutex, SharedObject::Kind::Mutex>(object) ||
           IsKind<Semaphore, SharedObject::Kind::Semaphore>(object);
}

} // namespace

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, wchar_t const* name)
{
    if (IsNamed(name)) {
        SharedObject::Params params;
        params.manualReset = manualReset != FALSE;
        params.initialState = initialState != FALSE;
        return CreateNamed(SharedObject::Kind::Event, name, params, EVENT_ALL_ACCESS, attributes);
    }
    return Publish(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE), EVENT_ALL_ACCESS, attributes,
                   false);
}

HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name)
{
    return OpenNamed(SharedObject::Kind::Event, desiredAccess, inheritHandle, name);
}

BOOL SetEvent(HANDLE event)
{
    return Apply<Event, SharedObject::Kind::Event>(
        event, EVENT_MODIFY_STATE, [](Event& e) { e.SetLocked(); return ERROR_SUCCESS; },
        [](SharedObject& s) { return s.Set(); });
}

BOOL ResetEvent(HANDLE event)
{
    return Apply<Event, SharedObject::Kind::Event>(
        event, EVENT_MODIFY_STATE, [](Event& e) { e.ResetLocked(); return ERROR_SUCCESS; },
        [](SharedObject& s) { return s.Reset(); });
}

BOOL PulseEvent(HANDLE event)
{
    return Apply<Event, SharedObject::Kind::Event>(
        event, EVENT_MODIFY_STATE, [](Event& e) { e.PulseLocked(); return ERROR_SUCCESS; },
        [](SharedObject& s) { return s.Pulse(); });
}

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, wchar_t const* name)
{
    if (IsNamed(name)) {
        SharedObject::Params params;
        params.initialOwner = initialOwner != FALSE;
        return CreateNamed(SharedObject::Kind::Mutex, name, params, MUTEX_ALL_ACCESS, attributes);
    }
    Thread* const owner = initialOwner ? &CurrentThread() : nullptr;
    std::shared_ptr<Mutex> mutex;
    {
        std::lock_guard lock(DispatcherLock());
        mutex = std::make_shared<Mutex>(owner);
    }
    return Publish(std::move(mutex), MUTEX_ALL_ACCESS, attributes, false);
}

HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name)
{
    return OpenNamed(SharedObject::Kind::Mutex, desiredAccess, inheritHandle, name);
}

BOOL ReleaseMutex(HANDLE mutex)
{
    Thread& self = CurrentThread();
    return Apply<Mutex, SharedObject::Kind::Mutex>(
        mutex, 0, [&self](Mutex& m) { return m.ReleaseLocked(self); },
        [](SharedObject& s) { return s.ReleaseMutex(); });
}

HANDLE CreateSemaphoreW(SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount, wchar_t const* name)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (IsNamed(name)) {
        SharedObject::Params params;
        params.initialCount = initialCount;
        params.maximumCount = maximumCount;
        return CreateNamed(SharedObject::Kind::Semaphore, name, params, SEMAPHORE_ALL_ACCESS, attributes);
    }
    return Publish(std::make_shared<Semaphore>(initialCount, maximumCount), SEMAPHORE_ALL_ACCESS, attributes, false);
}

HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name)
{
    return OpenNamed(SharedObject::Kind::Semaphore, desiredAccess, inheritHandle, name);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount)
{
    if (releaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Apply<Semaphore, SharedObject::Kind::Semaphore>(
        semaphore, SEMAPHORE_MODIFY_STATE,
        [=](Semaphore& s) { return s.ReleaseLocked(releaseCount, previousCount); },
        [=](SharedObject& s) { return s.ReleaseSemaphore(releaseCount, previousCount); });
}

DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable)
{
    auto signal = ReferenceHandleOfKind(toSignal, 0, IsSignallable);
    if (!signal)
        return WAIT_FAILED;
    std::array<std::shared_ptr<Object>, 1> wait{ReferenceHandle(toWaitOn, SYNCHRONIZE)};
    if (!wait[0])
        return WAIT_FAILED;
    if (auto* shared = dynamic_cast<SharedObject*>(signal.get())) {
        // A named object lives under its own lock: signal first, then wait.
        bool signalled = false;
        switch (shared->GetKind()) {
        case SharedObject::Kind::Event: signalled = shared->Set(); break;
        case SharedObject::Kind::Mutex: signalled = shared->ReleaseMutex(); break;
        case SharedObject::Kind::Semaphore: signalled = shared->ReleaseSemaphore(1, nullptr); break;
        case SharedObject::Kind::Section: SetLastError(ERROR_INVALID_HANDLE); break;
        }
        if (!signalled)
            return WAIT_FAILED;
        return Dispatcher::Wait(wait, false, milliseconds, alertable != FALSE);
    }
    SignalRequest request{signal.get(), &CurrentThread()};
    return Dispatcher::Wait(wait, false, milliseconds, alertable != FALSE, SignalLocked, &request);
}

// ---------------------------------------------------------------------------
// The native event calls.

namespace {

NTSTATUS StatusOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_INVALID_HANDLE:
        return STATUS_OBJECT_TYPE_MISMATCH;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return STATUS_OBJECT_NAME_INVALID;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The object's name in the form SharedObject takes: "\Name" for the root,
// the Win32 name for the named-object directory; false with the status for
// anything else.
bool NativeName(OBJECT_ATTRIBUTES const* attributes, std::wstring& name, NTSTATUS& status)
{
    if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer || attributes->RootDirectory) {
        status = STATUS_INVALID_PARAMETER;
        return false;
    }
    UNICODE_STRING const& text = *attributes->ObjectName;
    std::wstring const full(text.Buffer, text.Length / 2);
    static constexpr std::wstring_view kDirectory = L"\\BaseNamedObjects\\";
    if (full.size() < 2 || full[0] != L'\\') {
        status = STATUS_OBJECT_NAME_INVALID;
        return false;
    }
    if (full.compare(0, kDirectory.size(), kDirectory) == 0) {
        name = full.substr(kDirectory.size());
        if (name.empty() || name[0] == L'\\') {
            status = STATUS_OBJECT_NAME_INVALID;
            return false;
        }
    } else if (full.find(L'\\', 1) != std::wstring::npos) {
        status = STATUS_OBJECT_PATH_NOT_FOUND;
        return false;
    } else {
        name = full;
    }
    return true;
}

} // namespace

void RtlInitUnicodeString(UNICODE_STRING* target, wchar_t const* source)
{
    std::size_t const length = source ? std::char_traits<wchar_t>::length(source) : 0;
    target->Buffer = const_cast<wchar_t*>(source);
    target->Length = static_cast<USHORT>(length * 2);
    target->MaximumLength = static_cast<USHORT>(source ? length * 2 + 2 : 0);
}

NTSTATUS ZwCreateEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                       EVENT_TYPE eventType, BOOLEAN initialState)
{
    if (!eventHandle)
        return STATUS_INVALID_PARAMETER;
    *eventHandle = nullptr;
    std::wstring name;
    NTSTATUS status = STATUS_SUCCESS;
    if (!NativeName(attributes, name, status))
        return status;
    SharedObject::Params params;
    params.manualReset = eventType == NotificationEvent;
    params.initialState = initialState != 0;
    params.permanent = (attributes->Attributes & OBJ_PERMANENT) != 0;
    bool existed = false;
    auto shared = SharedObject::Create(SharedObject::Kind::Event, name, params, existed);
    if (!shared)
        return StatusOf(GetLastError());
    if (existed && !(attributes->Attributes & OBJ_OPENIF))
        return STATUS_OBJECT_NAME_COLLISION;
    DWORD const access = MapAccess(*shared, desiredAccess);
    HANDLE const handle = InsertHandle(std::move(shared), access, (attributes->Attributes & OBJ_INHERIT) != 0);
    if (!handle)
        return StatusOf(GetLastError());
    *eventHandle = handle;
    return existed ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
}

NTSTATUS ZwOpenEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes)
{
    if (!eventHandle)
        return STATUS_INVALID_PARAMETER;
    *eventHandle = nullptr;
    std::wstring name;
    NTSTATUS status = STATUS_SUCCESS;
    if (!NativeName(attributes, name, status))
        return status;
    auto shared = SharedObject::Open(SharedObject::Kind::Event, name);
    if (!shared)
        return StatusOf(GetLastError());
    DWORD const access = MapAccess(*shared, desiredAccess);
    HANDLE const handle = InsertHandle(std::move(shared), access, (attributes->Attributes & OBJ_INHERIT) != 0);
    if (!handle)
        return StatusOf(GetLastError());
    *eventHandle = handle;
    return STATUS_SUCCESS;
}
