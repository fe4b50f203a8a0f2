#pragma once
// The native event calls of the system library (ntdll), for names of the
// object manager: "\Name" lies in the root of the object namespace, apart
// from the named objects of the Win32 calls; "\BaseNamedObjects\Name" (also
// with "Global\" or "Local\") is the Win32 object "Name". Names compare with
// regard to case whatever the attributes say. Security descriptors are not
// looked at (named_objects.h).

#include "platform/types.h"

using NTSTATUS = LONG;
using ACCESS_MASK = DWORD;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Length and MaximumLength count bytes of UTF-16, two per character of Buffer.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    wchar_t* Buffer;
};

inline constexpr ULONG OBJ_INHERIT = 0x00000002;
// The object stays after its last handle closes, until the machine restarts
// (platform::kernel::DropPermanentObjects); no privilege is asked for.
inline constexpr ULONG OBJ_PERMANENT = 0x00000010;
inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_OPENIF = 0x00000080;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory; // must be null
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };

void RtlInitUnicodeString(UNICODE_STRING* target, wchar_t const* source);

// Without OBJ_OPENIF an existing name gives STATUS_OBJECT_NAME_COLLISION;
// with it the existing event is opened and STATUS_OBJECT_NAME_EXISTS comes
// back.
NTSTATUS ZwCreateEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                       EVENT_TYPE eventType, BOOLEAN initialState);
NTSTATUS ZwOpenEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes);
