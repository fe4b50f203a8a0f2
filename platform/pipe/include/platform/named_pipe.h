#pragma once
// Named pipes "\\.\pipe\NAME" in message mode, over Unix sequenced-packet
// sockets below the machine root: each instance of a name is a slot
// <root>/pipes/<name>/<k>, with a lock file its process holds while the
// instance lives and a socket that listens while the instance waits for a
// client. Names compare without regard to case, as on Windows. A message is
// one packet, so a write is never split and a read takes one message.
//
// Server: CreateNamedPipeW makes one instance (ERROR_PIPE_BUSY once
// nMaxInstances live on the machine); a new instance listens at once, so a
// client may connect before ConnectNamedPipe, which then fails with
// ERROR_PIPE_CONNECTED. ConnectNamedPipe waits without limit; after
// DisconnectNamedPipe the instance takes no client until ConnectNamedPipe
// again. Only PIPE_TYPE_MESSAGE with PIPE_READMODE_MESSAGE and PIPE_WAIT,
// without FILE_FLAG_OVERLAPPED, is offered; anything else is
// ERROR_INVALID_PARAMETER.
//
// Client: CreateFileW on the name connects to a waiting instance;
// ERROR_FILE_NOT_FOUND when no instance lives, ERROR_PIPE_BUSY when every
// one is taken.
//
// Both ends: ReadFile takes the next whole message; a longer one than the
// buffer fails with ERROR_MORE_DATA, the rest comes with the next read.
// ERROR_BROKEN_PIPE once the other end has gone (ReadFile), ERROR_NO_DATA for
// a write then. A message larger than the host lets one socket buffer (about
// 400 KiB for an account other than root) fails with ERROR_NOT_ENOUGH_MEMORY;
// a write the kernel has no room for yet (a busy machine) waits for it, up to
// 30 s. An empty message is not sent. FlushFileBuffers succeeds and does nothing; GetFileType is
// FILE_TYPE_PIPE.
//
// Security: the descriptor of the first instance is kept with the name.
// A client is checked for the access it asks for (FILE_CREATE_PIPE_INSTANCE,
// which shares its bit with FILE_APPEND_DATA, is never asked of a client); a
// further instance needs FILE_CREATE_PIPE_INSTANCE. Who the client is comes
// from the socket's credentials: the host account its process runs as.

#include <sys/types.h>

#include <cstddef>

#include "platform/security_attributes.h"
#include "platform/types.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;
inline constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD FILE_CREATE_PIPE_INSTANCE = 0x0004;

inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
inline constexpr DWORD ERROR_CANNOT_IMPERSONATE = 1368;

HANDLE CreateNamedPipeW(wchar_t const* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        SECURITY_ATTRIBUTES* securityAttributes);
// overlapped must be null.
BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);
// The calling thread acts for the client's account until RevertToSelf.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

// Looks at the next message without taking it: up to bufferSize bytes of it
// into buffer, its whole length into totalBytesAvail and bytesLeftThisMessage
// (0 when none waits). ERROR_BROKEN_PIPE once the other end has gone.
BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD bufferSize, DWORD* bytesRead, DWORD* totalBytesAvail,
                   DWORD* bytesLeftThisMessage);

namespace platform::pipe {
// How a message goes out, ::send unless a test puts another in its place
// (null puts ::send back).
using SendFunction = ssize_t (*)(int, void const*, std::size_t, int);
void SetSendForTests(SendFunction send);
} // namespace platform::pipe
