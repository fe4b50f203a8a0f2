#pragma once
// The debugging help library: symbols, source lines, module information, stack
// walks and crash dumps of this process, over the program's ELF symbols and
// DWARF debug information (libdw).
//
// It registers itself as the built-in module "dbghelp.dll", so that
// LoadLibrary("dbghelp.dll") and GetProcAddress find every function below.
//
// Every process handle stands for the calling process: there is no other
// process to look into. Calls on a handle without SymInitialize fail with
// ERROR_INVALID_HANDLE. The functions may be called from several threads; each
// call is serialised inside.

#include <cstdint>

#include "platform/exception_pointers.h"
#include "platform/types.h"

// Aliases that may be declared again elsewhere with the same type.
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;

inline constexpr DWORD SYMOPT_CASE_INSENSITIVE = 0x00000001;
inline constexpr DWORD SYMOPT_UNDNAME = 0x00000002;
inline constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x00000004;
inline constexpr DWORD SYMOPT_NO_CPP = 0x00000008;
inline constexpr DWORD SYMOPT_LOAD_LINES = 0x00000010;
inline constexpr DWORD SYMOPT_FAIL_CRITICAL_ERRORS = 0x00000200;
inline constexpr DWORD SYMOPT_NO_PROMPTS = 0x00080000;

inline constexpr DWORD MAX_SYM_NAME = 2000;
inline constexpr DWORD IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr DWORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;

enum SYM_TYPE { SymNone = 0, SymCoff, SymCv, SymPdb, SymExport, SymDeferred, SymSym, SymDia, SymVirtual, NumSymTypes };

struct IMAGEHLP_MODULE64 {
    DWORD SizeOfStruct;
    DWORD64 BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    char ModuleName[32];       // file name without folder and extension ("ko" for libko.so)
    char ImageName[256];       // host path of the file
    char LoadedImageName[256]; // the same
    char LoadedPdbName[256];   // the file that holds the debug information
    DWORD CVSig;
    char CVData[260 * 3];
    DWORD PdbSig;
    BYTE PdbSig70[16]; // a GUID in Windows; there is no PDB here
    DWORD PdbAge;
    BOOL PdbUnmatched;
    BOOL DbgUnmatched;
    BOOL LineNumbers;
    BOOL GlobalSymbols;
    BOOL TypeInfo;
    BOOL SourceIndexed;
    BOOL Publics;
    DWORD MachineType;
    DWORD Reserved;
};

struct IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    void* Key;
    DWORD LineNumber;
    char* FileName; // owned by the library, valid until SymCleanup
    DWORD64 Address;
};

struct IMAGEHLP_SYMBOL64 {
    DWORD SizeOfStruct;
    DWORD64 Address;
    DWORD Size;
    DWORD Flags;
    DWORD MaxNameLength; // characters the Name array holds, the terminator included
    char Name[1];
};

inline constexpr ULONG SYMFLAG_VALUEPRESENT = 0x00000001;
inline constexpr ULONG SYMFLAG_REGISTER = 0x00000008;
inline constexpr ULONG SYMFLAG_REGREL = 0x00000010;
inline constexpr ULONG SYMFLAG_FRAMEREL = 0x00000020;
inline constexpr ULONG SYMFLAG_PARAMETER = 0x00000040;
inline constexpr ULONG SYMFLAG_LOCAL = 0x00000080;
inline constexpr ULONG SYMFLAG_CONSTANT = 0x00000100;
inline constexpr ULONG SYMFLAG_EXPORT = 0x00000200;
inline constexpr ULONG SYMFLAG_FUNCTION = 0x00000800;
inline constexpr ULONG SYMFLAG_TLSREL = 0x00004000;

enum SymTagEnum {
    SymTagNull = 0,
    SymTagExe = 1,
    SymTagCompiland = 2,
    SymTagFunction = 5,
    SymTagBlock = 6,
    SymTagData = 7,
    SymTagPublicSymbol = 10,
    SymTagUDT = 11,
    SymTagEnum = 12,
    SymTagFunctionType = 13,
    SymTagPointerType = 14,
    SymTagArrayType = 15,
    SymTagBaseType = 16,
    SymTagTypedef = 17,
};

struct SYMBOL_INFO {
    ULONG SizeOfStruct; // sizeof(SYMBOL_INFO), without the name's room
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;
    ULONG64 Value;
    ULONG64 Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;    // length of the whole name, without terminator
    ULONG MaxNameLen; // characters the Name array holds, the terminator included
    char Name[1];
};

enum IMAGEHLP_SYMBOL_TYPE_INFO {
    TI_GET_SYMTAG = 0,
    TI_GET_SYMNAME = 1,
    TI_GET_LENGTH = 2,
    TI_GET_TYPE = 3,
    TI_GET_TYPEID = 4,
    TI_GET_BASETYPE = 5,
    TI_GET_ARRAYINDEXTYPEID = 6,
    TI_FINDCHILDREN = 7,
    TI_GET_DATAKIND = 8,
    TI_GET_ADDRESSOFFSET = 9,
    TI_GET_OFFSET = 10,
    TI_GET_VALUE = 11,
    TI_GET_COUNT = 12,
    TI_GET_CHILDRENCOUNT = 13,
};

struct IMAGEHLP_STACK_FRAME {
    ULONG64 InstructionOffset;
    ULONG64 ReturnOffset;
    ULONG64 FrameOffset;
    ULONG64 StackOffset;
    ULONG64 BackingStoreOffset;
    ULONG64 FuncTableEntry;
    ULONG64 Params[4];
    ULONG64 Reserved[5];
    BOOL Virtual;
    ULONG Reserved2;
};

using PSYM_ENUMERATESYMBOLS_CALLBACK = BOOL (*)(SYMBOL_INFO* symbol, ULONG symbolSize, void* userContext);

enum ADDRESS_MODE { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat };

struct ADDRESS64 {
    DWORD64 Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
};

struct KDHELP64 {
    DWORD64 Thread;
    DWORD ThCallbackStack;
    DWORD ThCallbackBStore;
    DWORD NextCallback;
    DWORD FramePointer;
    DWORD64 KiCallUserMode;
    DWORD64 KeUserCallbackDispatcher;
    DWORD64 SystemRangeStart;
    DWORD64 KiUserExceptionDispatcher;
    DWORD64 StackBase;
    DWORD64 StackLimit;
    DWORD BuildVersion;
    DWORD RetpolineStubFunctionTableSize;
    DWORD64 RetpolineStubFunctionTable;
    DWORD RetpolineStubOffset;
    DWORD RetpolineStubSize;
    DWORD64 Reserved0[2];
};

// Zero it before the first StackWalk64 of a walk; the walk keeps its place in
// Reserved.
struct STACKFRAME64 {
    ADDRESS64 AddrPC;
    ADDRESS64 AddrReturn;
    ADDRESS64 AddrFrame; // the frame's rbp
    ADDRESS64 AddrStack; // the frame's rsp
    ADDRESS64 AddrBStore;
    void* FuncTableEntry;
    DWORD64 Params[4];
    BOOL Far;
    BOOL Virtual;
    DWORD64 Reserved[3];
    KDHELP64 KdHelp;
};

using PREAD_PROCESS_MEMORY_ROUTINE64 = BOOL (*)(HANDLE process, DWORD64 baseAddress, void* buffer, DWORD size,
                                                DWORD* bytesRead);
using PFUNCTION_TABLE_ACCESS_ROUTINE64 = void* (*)(HANDLE process, DWORD64 addressBase);
using PGET_MODULE_BASE_ROUTINE64 = DWORD64 (*)(HANDLE process, DWORD64 address);
using PTRANSLATE_ADDRESS_ROUTINE64 = DWORD64 (*)(HANDLE process, HANDLE thread, ADDRESS64* address);

enum MINIDUMP_TYPE {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpWithThreadInfo = 0x00001000,
};

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};

struct MINIDUMP_USER_STREAM_INFORMATION;
struct MINIDUMP_CALLBACK_INFORMATION;

// The options are process-wide; the default is SYMOPT_UNDNAME |
// SYMOPT_DEFERRED_LOADS. With SYMOPT_UNDNAME, C++ names come as the qualified
// function name without parameters, return type or qualifiers
// ("ns::Klass::Method"); without it, as they are in the symbol table. Source
// lines are always available; SYMOPT_LOAD_LINES changes nothing.
DWORD SymSetOptions(DWORD options);
DWORD SymGetOptions();

// The search path is not used (debug files are found beside the image and in
// the system's debug folders). With invadeProcess every module now loaded is
// known; otherwise none is until SymRefreshModuleList. A second SymInitialize
// of the same handle fails with ERROR_INVALID_PARAMETER.
BOOL SymInitialize(HANDLE process, char const* userSearchPath, BOOL invadeProcess);
BOOL SymCleanup(HANDLE process);
// Takes in the modules loaded since and forgets those unloaded.
BOOL SymRefreshModuleList(HANDLE process);

// An address in no known module fails with ERROR_MOD_NOT_FOUND (126).
BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, IMAGEHLP_MODULE64* info);
DWORD64 SymGetModuleBase64(HANDLE process, DWORD64 address);
// Our function tables are the modules' call-frame information; the result only
// tells whether there is one for the address (null when not).
void* SymFunctionTableAccess64(HANDLE process, DWORD64 addressBase);

// The symbol that holds the address and the distance from its start. No module:
// ERROR_MOD_NOT_FOUND; no symbol: ERROR_INVALID_ADDRESS (487). A name longer
// than the room is cut, NameLen still tells its full length.
BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, SYMBOL_INFO* symbol);
BOOL SymGetSymFromAddr64(HANDLE process, DWORD64 address, DWORD64* displacement, IMAGEHLP_SYMBOL64* symbol);
// The source line of the address, from DWARF; FileName is the full path.
BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement, IMAGEHLP_LINE64* line);

// Local scopes, symbol enumeration and type information are exported because
// the users of the library look them up with the functions they call; nobody
// calls them, and they fail with ERROR_CALL_NOT_IMPLEMENTED.
BOOL SymSetContext(HANDLE process, IMAGEHLP_STACK_FRAME* frame, void* unused);
BOOL SymEnumSymbols(HANDLE process, ULONG64 moduleBase, char const* mask, PSYM_ENUMERATESYMBOLS_CALLBACK callback,
                    void* userContext);
BOOL SymGetTypeInfo(HANDLE process, DWORD64 moduleBase, ULONG typeId, IMAGEHLP_SYMBOL_TYPE_INFO getType, void* info);

// One frame per call, the first being the frame the context is in. With a
// context, any thread's stack can be walked that stays still meanwhile (a
// suspended thread, the interrupted code of a signal handler); the context is
// brought to each frame as the walk goes. Without a context, the frame's
// AddrPC, AddrFrame and AddrStack start the walk; when those are 0 too, the walk
// is of the calling thread from the caller of StackWalk64, and the thread
// handle, when given, must name the calling thread (else ERROR_NOT_SUPPORTED). Only
// IMAGE_FILE_MACHINE_AMD64; the memory, function-table, module-base and
// translation routines may be null and are not called (the walk reads this
// process's memory itself). FALSE at the end of the stack.
BOOL StackWalk64(DWORD machineType, HANDLE process, HANDLE thread, STACKFRAME64* frame, void* contextRecord,
                 PREAD_PROCESS_MEMORY_ROUTINE64 readMemory, PFUNCTION_TABLE_ACCESS_ROUTINE64 functionTableAccess,
                 PGET_MODULE_BASE_ROUTINE64 getModuleBase, PTRANSLATE_ADDRESS_ROUTINE64 translateAddress);

// Writes a dump of this process in our own format (platform/dump_file.h) to the
// file handle, through kernel32's WriteFile. The dump holds the exception (code,
// address, parameters, registers) when given, the stack of the exception's thread
// (or the calling thread) with symbols and lines, the modules and the threads;
// no memory contents, whatever the type. processId must be this process's. User
// streams and callbacks are not supported. Failure: FALSE with an HRESULT as the
// last error, as Windows' writer reports.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       MINIDUMP_EXCEPTION_INFORMATION const* exceptionParam,
                       MINIDUMP_USER_STREAM_INFORMATION const* userStreamParam,
                       MINIDUMP_CALLBACK_INFORMATION const* callbackParam);

namespace platform {

// Registers "dbghelp.dll" with the loader; done by a static initialiser of this
// module already, and harmless to repeat (for programs that link it from an archive).
void RegisterDbghelpModule();

} // namespace platform
