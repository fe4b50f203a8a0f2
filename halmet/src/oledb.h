#pragma once
// The OLE DB consumer surface the SQL Server provider uses, as our own small
// layer over libpq: a data source (initialisation properties, Initialize), its
// sessions (each one server connection, with a local transaction), commands
// (text, parameter accessors, Execute for multiple results), buffered rowsets
// (column information, row accessors, GetNextRows, GetData) and the error
// records of oledb_error_records.h. Only the calls the provider makes are
// offered; each behaves as SQL Server's OLE DB provider does for it, on a
// PostgreSQL server. Nothing of libpq shows here.
//
// Objects are reference counted (IUnknown) and start with a count of 1 when
// handed out. An object is used by one thread at a time; objects of different
// sessions may be used on different threads at once.

#include <cstdint>

#include "oledb_error_records.h"
#include "platform/bstr.h"
#include "platform/com.h"
#include "platform/types.h"
#include "platform/variant.h"

// ---- Sizes, handles, codes ----
using DBLENGTH = ULONGLONG;
using DBBYTEOFFSET = ULONGLONG;
using DBORDINAL = ULONGLONG;
using DBCOUNTITEM = ULONGLONG;
using DBROWCOUNT = LONGLONG;
using DBROWOFFSET = LONGLONG;
using DB_UPARAMS = ULONGLONG;
using DBREFCOUNT = ULONG;
using DBSTATUS = DWORD;
using DBTYPE = WORD;
using DBPROPID = DWORD;
using DBPROPOPTIONS = DWORD;
using DBPROPSTATUS = DWORD;
using DBPARAMIO = DWORD;
using DBPART = DWORD;
using DBMEMOWNER = DWORD;
using DBACCESSORFLAGS = DWORD;
using DBBINDSTATUS = DWORD;
using DBCOLUMNFLAGS = DWORD;
using DBROWOPTIONS = DWORD;
using DBROWSTATUS = DWORD;
using DBRESULTFLAG = LONG;
using ISOLEVEL = LONG;
using HACCESSOR = std::uintptr_t;
using HROW = std::uintptr_t;
using HCHAPTER = std::uintptr_t;
using REFCLSID = CLSID const&;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = OLECHAR const*;

// HRESULTs of the layer (the class-creation codes and contexts come with platform/com.h).
inline constexpr HRESULT DB_E_BADACCESSORHANDLE = MakeHResult(0x80040E00u);
inline constexpr HRESULT DB_E_BADACCESSORTYPE = MakeHResult(0x80040E4Bu);
inline constexpr HRESULT DB_E_BADROWHANDLE = MakeHResult(0x80040E04u);
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14u);
inline constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHResult(0x80040E21u);
inline constexpr HRESULT DB_E_NOCOMMAND = MakeHResult(0x80040E0Cu);
inline constexpr HRESULT DB_E_PARAMNOTOPTIONAL = MakeHResult(0x80040E10u);
inline constexpr HRESULT DB_E_ALREADYINITIALIZED = MakeHResult(0x80040E52u);
inline constexpr HRESULT DB_E_NOTSUPPORTED = MakeHResult(0x80040E53u);
inline constexpr HRESULT DB_E_OBJECTOPEN = MakeHResult(0x80040E05u);
inline constexpr HRESULT DB_SEC_E_AUTH_FAILED = MakeHResult(0x80040E4Du);
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00Eu);
inline constexpr HRESULT XACT_E_XTIONEXISTS = MakeHResult(0x8004D013u);
inline constexpr HRESULT DB_S_ENDOFROWSET = 0x00040EC6;
inline constexpr HRESULT DB_S_NORESULT = 0x00040EC9;
inline constexpr HRESULT DB_S_ERRORSOCCURRED = 0x00040EDA;

// ---- Types (DBTYPE) ----
inline constexpr DBTYPE DBTYPE_EMPTY = 0;
inline constexpr DBTYPE DBTYPE_I2 = 2;
inline constexpr DBTYPE DBTYPE_I4 = 3;
inline constexpr DBTYPE DBTYPE_BSTR = 8;
inline constexpr DBTYPE DBTYPE_BOOL = 11;
inline constexpr DBTYPE DBTYPE_IUNKNOWN = 13;
inline constexpr DBTYPE DBTYPE_UI4 = 19;
inline constexpr DBTYPE DBTYPE_I8 = 20;
inline constexpr DBTYPE DBTYPE_BYTES = 128;
inline constexpr DBTYPE DBTYPE_WSTR = 130;
inline constexpr DBTYPE DBTYPE_NUMERIC = 131;
inline constexpr DBTYPE DBTYPE_DBTIMESTAMP = 135;
inline constexpr DBTYPE DBTYPE_BYREF = 0x4000;

// ---- Status words of a binding's slot ----
inline constexpr DBSTATUS DBSTATUS_S_OK = 0;
inline constexpr DBSTATUS DBSTATUS_E_BADACCESSOR = 1;
inline constexpr DBSTATUS DBSTATUS_E_CANTCONVERTVALUE = 2;
inline constexpr DBSTATUS DBSTATUS_S_ISNULL = 3;
inline constexpr DBSTATUS DBSTATUS_S_TRUNCATED = 4;
inline constexpr DBSTATUS DBSTATUS_E_DATAOVERFLOW = 6;
inline constexpr DBSTATUS DBSTATUS_E_CANTCREATE = 7;
inline constexpr DBSTATUS DBSTATUS_E_UNAVAILABLE = 8;

// ---- Bindings and accessors ----
inline constexpr DBPART DBPART_VALUE = 1;
inline constexpr DBPART DBPART_LENGTH = 2;
inline constexpr DBPART DBPART_STATUS = 4;
inline constexpr DBMEMOWNER DBMEMOWNER_CLIENTOWNED = 0;
inline constexpr DBPARAMIO DBPARAMIO_NOTPARAM = 0;
inline constexpr DBPARAMIO DBPARAMIO_INPUT = 1;
inline constexpr DBPARAMIO DBPARAMIO_OUTPUT = 2;
inline constexpr DBACCESSORFLAGS DBACCESSOR_ROWDATA = 2;
inline constexpr DBACCESSORFLAGS DBACCESSOR_PARAMETERDATA = 4;
inline constexpr DBBINDSTATUS DBBINDSTATUS_OK = 0;
inline constexpr DBBINDSTATUS DBBINDSTATUS_BADORDINAL = 1;
inline constexpr DBBINDSTATUS DBBINDSTATUS_UNSUPPORTEDCONVERSION = 2;
inline constexpr DBBINDSTATUS DBBINDSTATUS_BADBINDINFO = 3;
inline constexpr DBRESULTFLAG DBRESULTFLAG_DEFAULT = 0;
inline constexpr DBRESULTFLAG DBRESULTFLAG_ROWSET = 1;
inline constexpr DWORD STGM_READ = 0;

struct DBOBJECT {
    DWORD dwFlags;
    IID iid;
};

struct DBBINDEXT;
struct ITypeInfo;

struct DBBINDING {
    DBORDINAL iOrdinal;
    DBBYTEOFFSET obValue;
    DBBYTEOFFSET obLength;
    DBBYTEOFFSET obStatus;
    ITypeInfo* pTypeInfo;
    DBOBJECT* pObject;
    DBBINDEXT* pBindExt;
    DBPART dwPart;
    DBMEMOWNER dwMemOwner;
    DBPARAMIO eParamIO;
    DBLENGTH cbMaxLen;
    DWORD dwFlags;
    DBTYPE wType;
    BYTE bPrecision;
    BYTE bScale;
};

struct DBPARAMS {
    void* pData;
    DB_UPARAMS cParamSets;
    HACCESSOR hAccessor;
};

// DBTYPE_DBTIMESTAMP: a calendar time without zone (the layer's sessions run
// in UTC); fraction in billionths of a second.
struct DBTIMESTAMP {
    SHORT year;
    USHORT month;
    USHORT day;
    USHORT hour;
    USHORT minute;
    USHORT second;
    ULONG fraction;
};
static_assert(sizeof(DBTIMESTAMP) == 16);

// ---- Column identities and information ----
struct DBID {
    union {
        GUID guid;
        GUID* pguid;
    } uGuid;
    DWORD eKind;
    union {
        LPOLESTR pwszName;
        ULONG ulPropid;
    } uName;
};

struct DBCOLUMNINFO {
    LPOLESTR pwszName; // inside the strings buffer; null for a column without a name
    ITypeInfo* pTypeInfo;
    DBORDINAL iOrdinal; // from 1
    DBCOLUMNFLAGS dwFlags;
    DBLENGTH ulColumnSize;
    DBTYPE wType;
    BYTE bPrecision;
    BYTE bScale;
    DBID columnid;
};

// ---- Properties ----
inline constexpr DBPROPID DBPROP_AUTH_INTEGRATED = 7;
inline constexpr DBPROPID DBPROP_AUTH_PASSWORD = 9;
inline constexpr DBPROPID DBPROP_AUTH_USERID = 12;
inline constexpr DBPROPID DBPROP_INIT_DATASOURCE = 59;
inline constexpr DBPROPID DBPROP_INIT_CATALOG = 233;
inline constexpr DBPROPOPTIONS DBPROPOPTIONS_REQUIRED = 0;
inline constexpr DBPROPSTATUS DBPROPSTATUS_OK = 0;
inline constexpr DBPROPSTATUS DBPROPSTATUS_NOTSUPPORTED = 1;
inline constexpr DBPROPSTATUS DBPROPSTATUS_BADVALUE = 2;

struct DBPROP {
    DBPROPID dwPropertyID;
    DBPROPOPTIONS dwOptions;
    DBPROPSTATUS dwStatus;
    DBID colid;
    VARIANT vValue;
};

struct DBPROPSET {
    DBPROP* rgProperties;
    ULONG cProperties;
    GUID guidPropertySet;
};

// {C8B522BC-5CF3-11CE-ADE5-00AA0044773D}
inline constexpr GUID DBPROPSET_DBINIT{0xC8B522BC, 0x5CF3, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
// {C8B521FB-5CF3-11CE-ADE5-00AA0044773D}: the command dialect "let the provider choose".
inline constexpr GUID DBGUID_DEFAULT{0xC8B521FB, 0x5CF3, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

// ---- Transactions ----
inline constexpr ISOLEVEL ISOLATIONLEVEL_READUNCOMMITTED = 0x100;
inline constexpr ISOLEVEL ISOLATIONLEVEL_READCOMMITTED = 0x1000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_REPEATABLEREAD = 0x10000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SERIALIZABLE = 0x100000;
inline constexpr ISOLEVEL ISOLATIONLEVEL_SNAPSHOT = 0x1000000;
inline constexpr DWORD XACTTC_SYNC = 2;

struct BOID {
    BYTE rgb[16];
};
struct ITransactionOptions;

// ---- Interface identities ----
inline constexpr IID IID_IDBInitialize{0x0C733A8B, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IDBProperties{0x0C733A8A, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IDBCreateSession{0x0C733A5D, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IOpenRowset{0x0C733A69, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IDBCreateCommand{0x0C733A1D, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ICommand{0x0C733A63, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ICommandText{0x0C733A27, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IAccessor{0x0C733A8C, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IMultipleResults{0x0C733A90, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IRowset{0x0C733A7C, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IColumnsInfo{0x0C733A11, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ITransaction{0x0FB15084, 0xAF41, 0x11CE, {0xBD, 0x2B, 0x20, 0x4C, 0x4F, 0x4F, 0x50, 0x20}};
inline constexpr IID IID_ITransactionLocal{0x0C733A5F, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_ISequentialStream{0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream{0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The provider's own interface; no system provider offers it.
// {6B1C2E7A-4D35-4F0B-9E61-3A8C5D27F4B1}
inline constexpr IID IID_ICopyIn{0x6B1C2E7A, 0x4D35, 0x4F0B, {0x9E, 0x61, 0x3A, 0x8C, 0x5D, 0x27, 0xF4, 0xB1}};

// The provider classes the system names: SQL Server's (served by this layer)
// and SQL Server Compact's (not present here).
// {0C7FF16C-38E3-11D0-97AB-00C04FC2AD98}
inline constexpr CLSID CLSID_SQLOLEDB{0x0C7FF16C, 0x38E3, 0x11D0, {0x97, 0xAB, 0x00, 0xC0, 0x4F, 0xC2, 0xAD, 0x98}};
// {F49C559D-E9E5-467C-8C18-3326AAE4EBCC}
inline constexpr CLSID CLSID_SQLSERVERCE{0xF49C559D, 0xE9E5, 0x467C, {0x8C, 0x18, 0x33, 0x26, 0xAA, 0xE4, 0xEB, 0xCC}};

// ---- Streams (DBTYPE_IUNKNOWN values) ----
struct ISequentialStream : IUnknown {
    virtual HRESULT Read(void* buffer, ULONG bytes, ULONG* read) = 0;
    virtual HRESULT Write(void const* buffer, ULONG bytes, ULONG* written) = 0;

protected:
    ~ISequentialStream() = default;
};

struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULONGLONG cbSize;
};
inline constexpr DWORD STATFLAG_NONAME = 1;

// Only the size query of IStream.
struct IStream : ISequentialStream {
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

protected:
    ~IStream() = default;
};

// ---- The data source ----
struct IDBInitialize : IUnknown {
    // Connects with the properties set (data source text, catalog, login or
    // integrated security). A refused login gives DB_SEC_E_AUTH_FAILED, any
    // other failure E_FAIL, each with its error record.
    virtual HRESULT Initialize() = 0;
    // Closes what Initialize opened; sessions already made keep working.
    virtual HRESULT Uninitialize() = 0;

protected:
    ~IDBInitialize() = default;
};

struct IDBProperties : IUnknown {
    // Sets DBPROPSET_DBINIT properties 7, 9, 12, 59, 233 (VT_BSTR values);
    // other sets or ids are marked DBPROPSTATUS_NOTSUPPORTED and give
    // DB_E_ERRORSOCCURRED. The layer keeps its own copies; a password copy
    // is wiped when no longer needed.
    virtual HRESULT SetProperties(ULONG setCount, DBPROPSET sets[]) = 0;

protected:
    ~IDBProperties() = default;
};

struct IDBCreateSession : IUnknown {
    // A new session (one server connection) asked for by its interface
    // (IID_IOpenRowset). The first session uses the connection Initialize made;
    // later ones connect again with the same properties.
    virtual HRESULT CreateSession(IUnknown* outer, REFIID iid, IUnknown** session) = 0;

protected:
    ~IDBCreateSession() = default;
};

// ---- The session ----
// Used only as the session's identity: its other interfaces (IDBCreateCommand,
// ITransactionLocal) are reached through QueryInterface.
struct IOpenRowset : IUnknown {
protected:
    ~IOpenRowset() = default;
};

struct IDBCreateCommand : IUnknown {
    virtual HRESULT CreateCommand(IUnknown* outer, REFIID iid, IUnknown** command) = 0;

protected:
    ~IDBCreateCommand() = default;
};

struct ITransaction : IUnknown {
    // Without an open transaction XACT_E_NOTRANSACTION.
    virtual HRESULT Commit(BOOL retaining, DWORD commitType, DWORD resourceManagerFlags) = 0;
    virtual HRESULT Abort(BOID* reason, BOOL retaining, BOOL async) = 0;

protected:
    ~ITransaction() = default;
};

// One transaction per session. While it is open each statement runs under a
// savepoint of its own, so a failed statement is undone alone and the
// transaction stays usable, as on SQL Server; a deadlock victim's whole
// transaction is rolled back, as there. A second StartTransaction gives
// XACT_E_XTIONEXISTS and leaves the open one as it was.
struct ITransactionLocal : ITransaction {
    virtual HRESULT StartTransaction(ISOLEVEL level, ULONG flags, ITransactionOptions* options, ULONG* levelOut) = 0;

protected:
    ~ITransactionLocal() = default;
};

// This provider's bulk load of one table: COPY ... FROM STDIN on the
// session. BeginCopy with the PostgreSQL text, then the rows in COPY's text
// format in pieces of any size, then EndCopy; nothing else runs on the
// session in between. Inside a transaction the load is one statement of it
// (under its own savepoint): a failure undoes the load alone. EndCopy with
// abort set loads nothing and fails the load.
struct ICopyIn : IUnknown {
    virtual HRESULT BeginCopy(char const* sql) = 0;
    virtual HRESULT PutCopyData(char const* data, ULONG bytes) = 0;
    virtual HRESULT EndCopy(BOOL abort) = 0;

protected:
    ~ICopyIn() = default;
};

// ---- The command ----
struct ICommand : IUnknown {
    // iid IID_IMultipleResults (GUID_NULL: no result object). The
    // statement runs at once and every result is read into memory, so the
    // session is free for other commands while this one's rows are fetched.
    // Statements with markers run as prepared statements (prepared once per
    // command and session) with untyped text parameters; others run as given,
    // several statements giving several results. *rowsAffected is the first
    // result's count (-1 for a row-returning or unknown one). A failure gives
    // DB_E_ERRORSINCOMMAND (statement errors) or E_FAIL (connection), with
    // records.
    virtual HRESULT Execute(IUnknown* outer, REFIID iid, DBPARAMS* params, DBROWCOUNT* rowsAffected,
                            IUnknown** result) = 0;

protected:
    ~ICommand() = default;
};

struct ICommandText : ICommand {
    // The text as the caller wrote it; the dialect rewrite happens at Execute.
    virtual HRESULT SetCommandText(REFGUID dialect, LPCOLESTR text) = 0;

protected:
    ~ICommandText() = default;
};

// On a command (parameter accessors) and on a rowset (row accessors).
struct IAccessor : IUnknown {
    virtual HRESULT CreateAccessor(DBACCESSORFLAGS flags, DBCOUNTITEM bindingCount, DBBINDING const bindings[],
                                   DBLENGTH rowSize, HACCESSOR* accessor, DBBINDSTATUS status[]) = 0;
    virtual HRESULT ReleaseAccessor(HACCESSOR accessor, DBREFCOUNT* refCount) = 0;

protected:
    ~IAccessor() = default;
};

struct IMultipleResults : IUnknown {
    // The next result: a rowset (IID_IRowset) when it has rows to offer,
    // else null with its count. DB_S_NORESULT after the last one.
    virtual HRESULT GetResult(IUnknown* outer, DBRESULTFLAG flags, REFIID iid, DBROWCOUNT* rowsAffected,
                              IUnknown** rowset) = 0;

protected:
    ~IMultipleResults() = default;
};

// ---- The rowset ----
struct IRowset : IUnknown {
    // Moves through the buffered rows; converts each bound column to the
    // binding's type (I4, UI4, I8, BSTR, WSTR, BYTES|BYREF, DBTIMESTAMP,
    // IUNKNOWN as an ISequentialStream), NULL giving DBSTATUS_S_ISNULL.
    // Client-owned BSTRs, byte blocks (CoTaskMemFree) and streams pass to the
    // caller. A value that does not convert gets a failing status and
    // DB_S_ERRORSOCCURRED (some failed) or DB_E_ERRORSOCCURRED (all failed).
    virtual HRESULT GetData(HROW row, HACCESSOR accessor, void* data) = 0;
    virtual HRESULT GetNextRows(HCHAPTER chapter, DBROWOFFSET offset, DBROWCOUNT rowCount, DBCOUNTITEM* obtained,
                                HROW** rows) = 0;
    virtual HRESULT ReleaseRows(DBCOUNTITEM count, HROW const rows[], DBROWOPTIONS options[], DBREFCOUNT refCounts[],
                                DBROWSTATUS statuses[]) = 0;

protected:
    ~IRowset() = default;
};

struct IColumnsInfo : IUnknown {
    // The column array and the names buffer are freed by the caller with
    // CoTaskMemFree.
    virtual HRESULT GetColumnInfo(DBORDINAL* count, DBCOLUMNINFO** info, OLECHAR** names) = 0;

protected:
    ~IColumnsInfo() = default;
};

namespace oledb {

// Creates a provider object: CLSID_SQLOLEDB gives a new data source (no
// outer object, CLSCTX_INPROC_SERVER); any other class, SQL Server Compact's
// included, REGDB_E_CLASSNOTREG, as on a machine without it.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

} // namespace oledb
