#pragma once
// The record of a structured exception and the pointers handed to handlers.

#include <cstdint>

#include "platform/context.h"
#include "platform/types.h"

using ULONG_PTR = std::uintptr_t;

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord; // a nested exception, or null
    void* ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

using PEXCEPTION_RECORD = EXCEPTION_RECORD*;
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

// A handler of kernel32's AddVectoredExceptionHandler (platform/vectored_handler.h).
using PVECTORED_EXCEPTION_HANDLER = LONG (*)(EXCEPTION_POINTERS* pointers);
