#pragma once

// The types an ISAPI extension and the web server that hosts it share: the
// request block handed to the extension, its callbacks, the status codes of
// the entry points and the numbers of the server support requests. Fields keep
// Windows' widths (DWORD is 32 bits) so that an extension written against them
// reads the same values.

#include "platform/types.h"

using CHAR = char;
using LPSTR = char*;
using LPCSTR = char const*;
using LPBYTE = BYTE*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using HCONN = void*;

inline constexpr DWORD HSE_VERSION_MAJOR = 8;
inline constexpr DWORD HSE_VERSION_MINOR = 0;
// What the host reports in every request block's dwVersion.
inline constexpr DWORD HSE_VERSION = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;

inline constexpr DWORD HSE_LOG_BUFFER_LEN = 80;
inline constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;

// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr DWORD HSE_STATUS_PENDING = 3;
inline constexpr DWORD HSE_STATUS_ERROR = 4;

// Server support requests.
inline constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
inline constexpr DWORD HSE_REQ_SEND_URL = 2;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
inline constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;
inline constexpr DWORD HSE_REQ_IS_KEEP_CONN = 1008;
inline constexpr DWORD HSE_REQ_GET_IMPERSONATION_TOKEN = 1011;
inline constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;
inline constexpr DWORD HSE_REQ_CLOSE_CONNECTION = 1017;
inline constexpr DWORD HSE_REQ_SEND_CUSTOM_ERROR = 1028;

// Flags of WriteClient.
inline constexpr DWORD HSE_IO_SYNC = 0x00000001;
inline constexpr DWORD HSE_IO_ASYNC = 0x00000002;
inline constexpr DWORD HSE_IO_DISCONNECT_AFTER_SEND = 0x00000004;

// Flags of TerminateExtension.
inline constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 0x00000001;
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 0x00000002;

struct HSE_VERSION_INFO
{
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};
using LPHSE_VERSION_INFO = HSE_VERSION_INFO*;

struct HSE_SEND_HEADER_EX_INFO
{
    LPCSTR pszStatus;
    LPCSTR pszHeader;
    DWORD cchStatus;
    DWORD cchHeader;
    BOOL fKeepConn;
};
using LPHSE_SEND_HEADER_EX_INFO = HSE_SEND_HEADER_EX_INFO*;

struct HSE_CUSTOM_ERROR_INFO
{
    CHAR* pszStatus;
    USHORT uHttpSubError;
    BOOL fAsync;
};
using LPHSE_CUSTOM_ERROR_INFO = HSE_CUSTOM_ERROR_INFO*;

struct EXTENSION_CONTROL_BLOCK
{
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL (*GetServerVariable)(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL (*WriteClient)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD dwReserved);
    BOOL (*ReadClient)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
    BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                                  LPDWORD lpdwDataType);
};
using LPEXTENSION_CONTROL_BLOCK = EXTENSION_CONTROL_BLOCK*;

// The three exports of an extension.
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* pVer);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* pECB);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD dwFlags);
