#pragma once
// The RPC run time's UUID functions. UUIDs are random (version 4) and their
// text is the 36-character form in lower case without braces.

#include "platform/com.h"
#include "platform/types.h"

using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_WSTR = wchar_t*;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;
inline constexpr RPC_STATUS RPC_S_UUID_LOCAL_ONLY = 1824;

// A new random UUID; RPC_S_UUID_NO_ADDRESS when no random bytes can be had.
RPC_STATUS UuidCreate(UUID* uuid);
RPC_STATUS UuidCreateNil(UUID* uuid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, to be given back with
// RpcStringFreeW; a null UUID gives the nil text.
RPC_STATUS UuidToStringW(UUID const* uuid, RPC_WSTR* text);
// Reads exactly the 36-character form, digits in either case; braces, blanks
// or any other text give RPC_S_INVALID_STRING_UUID. A null text is the nil UUID.
RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid);
// Frees a text of UuidToStringW and sets the pointer to null.
RPC_STATUS RpcStringFreeW(RPC_WSTR* text);
