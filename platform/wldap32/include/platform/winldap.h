#pragma once
// The LDAP client of Windows (WLDAP32), as the directory layer of the report
// plug-ins calls it, over OpenLDAP's libldap and liblber.
//
// Texts are wide (wchar_t) here and UTF-8 on the wire. The unsuffixed names
// of the calls that take texts are the wide forms, as in a Unicode build.
// Result codes are the LDAP codes; the client's own failures have Windows'
// numbers (LDAP_SERVER_DOWN 0x51 up to LDAP_REFERRAL_LIMIT_EXCEEDED 0x61),
// never OpenLDAP's negative ones. Every call that fails leaves its code as
// the thread's LdapGetLastError() and in the handle's ld_errno.
//
// Where a connection goes. ldap_initW/ldap_sslinitW only record the host and
// port; the connection is made by ldap_connect or by the first operation
// that needs it. The endpoint map, the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Velix\Platform\DirectoryEndpoints (the same
// map the directory store reads), holds REG_SZ
// values named "host:port" (host without regard to case) whose data is an
// LDAP URL: the local socket of a private server ("ldapi://%2Ftmp%2Fx%2Fldapi")
// or a loopback port ("ldap://127.0.0.1:38911", "ldaps://127.0.0.1:38912").
// Tests map (their domain controller's name, 389) to the fixture's ldapi
// socket and (name, 636) to its ldaps port, and so never touch port 389. A
// (host, port) without a value is "ldap://host:port", or "ldaps://host:port"
// with SSL. A port of 0 is 389 (636 with SSL).
//
// Binding (there is no Kerberos or NTLM here):
// - ldap_bind_sW with LDAP_AUTH_NEGOTIATE and no credentials, "the caller's
//   own logon", is a SASL EXTERNAL bind: over the local socket slapd maps the
//   peer's uid to this computer's account; elsewhere the server refuses it.
// - ldap_bind_sW with LDAP_AUTH_NEGOTIATE and a SEC_WINNT_AUTH_IDENTITY_W, and
//   ldap_simple_bind_sW with a name that is no DN ("DOM\user", "user@dom" or
//   "user"), look the account up by sAMAccountName (anonymously, in the
//   default naming context of the root DSE, else in every naming context)
//   and make a simple bind to the one entry found with the password. A domain
//   that is given must be the naming context's DNS name ("dom.example" for
//   "DC=dom,DC=example") or its first label ("DOM"). No entry, or more than
//   one, is LDAP_INVALID_CREDENTIALS, as a wrong password is.
// - ldap_simple_bind_sW with a DN binds as that DN; with no name it is an
//   anonymous bind.
//
// Options:
// - LDAP_OPT_VERSION: 2 or 3, kept and read back; version 3 is always spoken.
// - LDAP_OPT_SSL: on asks for TLS: an unmapped endpoint becomes ldaps://, a
//   mapped one must be an ldaps URL, else the connection fails with
//   LDAP_CONFIDENTIALITY_REQUIRED rather than going plain. It cannot change
//   once connected (LDAP_UNWILLING_TO_PERFORM).
// - LDAP_OPT_ENCRYPT, LDAP_OPT_SIGN: no sign and seal is reproduced; with
//   either on, the connection must be TLS or the local socket, else it fails
//   with LDAP_CONFIDENTIALITY_REQUIRED.
// - LDAP_OPT_REFERRALS: kept and read back; referrals are never chased, so
//   no credentials go to a server a referral names.
// - LDAP_OPT_SIZELIMIT, LDAP_OPT_TIMELIMIT: kept and read back; searches take
//   their limits from their arguments.
// - Read only: LDAP_OPT_HOST_NAME (the handle's own text, not to be freed),
//   LDAP_OPT_ERROR_NUMBER, LDAP_OPT_SERVER_ERROR (the server's diagnostic
//   text of the last operation, a copy freed with ldap_memfreeW, null when
//   there is none), LDAP_OPT_SOCKET (the connection's descriptor, into a
//   SOCKET; LDAP_SERVER_DOWN before the connection is made).
// A boolean option is given as LDAP_OPT_ON/LDAP_OPT_OFF or as a pointer to a
// ULONG. Other options give LDAP_PARAM_ERROR.
//
// Paged searches (RFC 2696): ldap_search_init_page keeps the request; each
// ldap_get_next_page_s sends it with the paged-results control, the page
// time limit as the time limit and the total size limit as the size limit
// (slapd counts it over all pages: the page past it ends with
// LDAP_SIZELIMIT_EXCEEDED), and answers LDAP_NO_RESULTS_RETURNED (with no
// message) after the last page or a failed one. Sort keys are not supported
// (LDAP_NOT_SUPPORTED).
// ldap_search_abandon_page tells the server to drop its state and frees the
// handle.
//
// Memory: messages go back with ldap_msgfree; texts with ldap_memfreeW;
// value arrays with ldap_value_free_len, arrays of texts with
// ldap_value_freeW; returned controls with
// ldap_controls_freeW; BER values with ber_bvfree; BER elements with ber_free.
//
// A handle may be used from several threads; its operations run one at a
// time (libldap keeps the last result in the handle). Its socket
// (LDAP_OPT_SOCKET) is read without waiting for a running operation, so that
// another thread may shut it down under a slow search, which then ends with
// LDAP_SERVER_DOWN, as does every later call. The options are meant to be
// set before the connection is made.
//
// The names are Windows' and meet OpenLDAP's own: a file includes this
// header or <ldap.h>, never both.

#include <cstdint>

#include "platform/types.h"

struct wldap_connection;
struct wldap_message;
struct wldap_ber_element;
struct wldap_page_search;

// The connection handle. ld_host is the host name as given (UTF-8), ld_errno
// the code of the handle's last failure.
struct wldap_handle {
    char* ld_host;
    ULONG ld_version;
    ULONG ld_errno;
    wldap_connection* ld_connection;
};
using LDAP = wldap_handle;
using PLDAP = LDAP*;
using LDAPMessage = wldap_message;
using PLDAPMessage = LDAPMessage*;
using BerElement = wldap_ber_element;
using LDAPSearch = wldap_page_search;
using PLDAPSearch = LDAPSearch*;

struct wldap_berval {
    ULONG bv_len;
    char* bv_val;
};
using berval = wldap_berval;
using BERVAL = berval;
using PBERVAL = berval*;
using LDAP_BERVAL = berval;

struct LDAPControlW {
    wchar_t* ldctl_oid;
    berval ldctl_value;
    BOOLEAN ldctl_iscritical;
};
using PLDAPControlW = LDAPControlW*;
using LDAPControl = LDAPControlW;
using PLDAPControl = LDAPControlW*;

// mod_op is LDAP_MOD_ADD, LDAP_MOD_DELETE or LDAP_MOD_REPLACE, with
// LDAP_MOD_BVALUES when the values are binary (mod_vals.modv_bvals).
struct LDAPModW {
    ULONG mod_op;
    wchar_t* mod_type;
    union {
        wchar_t** modv_strvals;
        berval** modv_bvals;
    } mod_vals;
};
using PLDAPModW = LDAPModW*;
using LDAPMod = LDAPModW;
using PLDAPMod = LDAPModW*;

struct l_timeval {
    LONG tv_sec;
    LONG tv_usec;
};
using LDAP_TIMEVAL = l_timeval;
using PLDAP_TIMEVAL = l_timeval*;

struct LDAPSortKeyW {
    wchar_t* sk_attrtype;
    wchar_t* sk_matchruleoid;
    BOOLEAN sk_reverseorder;
};
using PLDAPSortKeyW = LDAPSortKeyW*;

// Lengths count wide characters.
struct SEC_WINNT_AUTH_IDENTITY_W {
    wchar_t* User;
    ULONG UserLength;
    wchar_t* Domain;
    ULONG DomainLength;
    wchar_t* Password;
    ULONG PasswordLength;
    ULONG Flags;
};
using PSEC_WINNT_AUTH_IDENTITY_W = SEC_WINNT_AUTH_IDENTITY_W*;
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 0x1;
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 0x2;

using SOCKET = std::uintptr_t;

inline constexpr ULONG LDAP_PORT = 389;
inline constexpr ULONG LDAP_SSL_PORT = 636;
inline constexpr ULONG LDAP_VERSION2 = 2;
inline constexpr ULONG LDAP_VERSION3 = 3;

inline constexpr ULONG LDAP_SCOPE_BASE = 0x00;
inline constexpr ULONG LDAP_SCOPE_ONELEVEL = 0x01;
inline constexpr ULONG LDAP_SCOPE_SUBTREE = 0x02;

inline constexpr ULONG LDAP_MOD_ADD = 0x00;
inline constexpr ULONG LDAP_MOD_DELETE = 0x01;
inline constexpr ULONG LDAP_MOD_REPLACE = 0x02;
inline constexpr ULONG LDAP_MOD_BVALUES = 0x80;

inline constexpr ULONG LDAP_AUTH_SIMPLE = 0x80;
inline constexpr ULONG LDAP_AUTH_SASL = 0x83;
inline constexpr ULONG LDAP_AUTH_NEGOTIATE = 0x486;

// Options.
inline constexpr int LDAP_OPT_SIZELIMIT = 0x03;
inline constexpr int LDAP_OPT_TIMELIMIT = 0x04;
inline constexpr int LDAP_OPT_REFERRALS = 0x08;
inline constexpr int LDAP_OPT_SSL = 0x0a;
inline constexpr int LDAP_OPT_VERSION = 0x11;
inline constexpr int LDAP_OPT_PROTOCOL_VERSION = LDAP_OPT_VERSION;
inline constexpr int LDAP_OPT_SOCKET = 0x01;
inline constexpr int LDAP_OPT_HOST_NAME = 0x30;
inline constexpr int LDAP_OPT_ERROR_NUMBER = 0x31;
inline constexpr int LDAP_OPT_SERVER_ERROR = 0x33;
inline constexpr int LDAP_OPT_SIGN = 0x95;
inline constexpr int LDAP_OPT_ENCRYPT = 0x96;
inline void* const LDAP_OPT_ON = reinterpret_cast<void*>(1);
inline void* const LDAP_OPT_OFF = nullptr;
inline constexpr ULONG LDAP_CHASE_SUBORDINATE_REFERRALS = 0x20;
inline constexpr ULONG LDAP_CHASE_EXTERNAL_REFERRALS = 0x40;

// Result codes.
inline constexpr ULONG LDAP_SUCCESS = 0x00;
inline constexpr ULONG LDAP_OPERATIONS_ERROR = 0x01;
inline constexpr ULONG LDAP_PROTOCOL_ERROR = 0x02;
inline constexpr ULONG LDAP_TIMELIMIT_EXCEEDED = 0x03;
inline constexpr ULONG LDAP_SIZELIMIT_EXCEEDED = 0x04;
inline constexpr ULONG LDAP_COMPARE_FALSE = 0x05;
inline constexpr ULONG LDAP_COMPARE_TRUE = 0x06;
inline constexpr ULONG LDAP_AUTH_METHOD_NOT_SUPPORTED = 0x07;
inline constexpr ULONG LDAP_STRONG_AUTH_REQUIRED = 0x08;
inline constexpr ULONG LDAP_REFERRAL = 0x0a;
inline constexpr ULONG LDAP_ADMIN_LIMIT_EXCEEDED = 0x0b;
inline constexpr ULONG LDAP_UNAVAILABLE_CRIT_EXTENSION = 0x0c;
inline constexpr ULONG LDAP_CONFIDENTIALITY_REQUIRED = 0x0d;
inline constexpr ULONG LDAP_NO_SUCH_ATTRIBUTE = 0x10;
inline constexpr ULONG LDAP_UNDEFINED_TYPE = 0x11;
inline constexpr ULONG LDAP_INAPPROPRIATE_MATCHING = 0x12;
inline constexpr ULONG LDAP_CONSTRAINT_VIOLATION = 0x13;
inline constexpr ULONG LDAP_ATTRIBUTE_OR_VALUE_EXISTS = 0x14;
inline constexpr ULONG LDAP_INVALID_SYNTAX = 0x15;
inline constexpr ULONG LDAP_NO_SUCH_OBJECT = 0x20;
inline constexpr ULONG LDAP_INVALID_DN_SYNTAX = 0x22;
inline constexpr ULONG LDAP_INAPPROPRIATE_AUTH = 0x30;
inline constexpr ULONG LDAP_INVALID_CREDENTIALS = 0x31;
inline constexpr ULONG LDAP_INSUFFICIENT_RIGHTS = 0x32;
inline constexpr ULONG LDAP_BUSY = 0x33;
inline constexpr ULONG LDAP_UNAVAILABLE = 0x34;
inline constexpr ULONG LDAP_UNWILLING_TO_PERFORM = 0x35;
inline constexpr ULONG LDAP_NAMING_VIOLATION = 0x40;
inline constexpr ULONG LDAP_OBJECT_CLASS_VIOLATION = 0x41;
inline constexpr ULONG LDAP_NOT_ALLOWED_ON_NONLEAF = 0x42;
inline constexpr ULONG LDAP_NOT_ALLOWED_ON_RDN = 0x43;
inline constexpr ULONG LDAP_ALREADY_EXISTS = 0x44;
inline constexpr ULONG LDAP_OTHER = 0x50;
inline constexpr ULONG LDAP_SERVER_DOWN = 0x51;
inline constexpr ULONG LDAP_LOCAL_ERROR = 0x52;
inline constexpr ULONG LDAP_ENCODING_ERROR = 0x53;
inline constexpr ULONG LDAP_DECODING_ERROR = 0x54;
inline constexpr ULONG LDAP_TIMEOUT = 0x55;
inline constexpr ULONG LDAP_AUTH_UNKNOWN = 0x56;
inline constexpr ULONG LDAP_FILTER_ERROR = 0x57;
inline constexpr ULONG LDAP_USER_CANCELLED = 0x58;
inline constexpr ULONG LDAP_PARAM_ERROR = 0x59;
inline constexpr ULONG LDAP_NO_MEMORY = 0x5a;
inline constexpr ULONG LDAP_CONNECT_ERROR = 0x5b;
inline constexpr ULONG LDAP_NOT_SUPPORTED = 0x5c;
inline constexpr ULONG LDAP_CONTROL_NOT_FOUND = 0x5d;
inline constexpr ULONG LDAP_NO_RESULTS_RETURNED = 0x5e;
inline constexpr ULONG LDAP_MORE_RESULTS_TO_RETURN = 0x5f;
inline constexpr ULONG LDAP_CLIENT_LOOP = 0x60;
inline constexpr ULONG LDAP_REFERRAL_LIMIT_EXCEEDED = 0x61;

// BER.
inline constexpr INT LBER_USE_DER = 0x01;
inline constexpr ULONG LBER_ERROR = 0xffffffffu;
inline constexpr ULONG LBER_DEFAULT = 0xffffffffu;

// Controls the directory layer sends.
inline constexpr wchar_t const LDAP_SERVER_DOMAIN_SCOPE_OID_W[] = L"1.2.840.113556.1.4.1339";
inline constexpr wchar_t const LDAP_SERVER_SD_FLAGS_OID_W[] = L"1.2.840.113556.1.4.801";
inline constexpr wchar_t const LDAP_SERVER_SHOW_DELETED_OID_W[] = L"1.2.840.113556.1.4.417";
inline constexpr wchar_t const LDAP_SERVER_DIRSYNC_OID_W[] = L"1.2.840.113556.1.4.841";
inline constexpr wchar_t const LDAP_SERVER_TREE_DELETE_OID_W[] = L"1.2.840.113556.1.4.805";
inline constexpr wchar_t const LDAP_PAGED_RESULT_OID_STRING_W[] = L"1.2.840.113556.1.4.319";

// Handles. Null when the handle cannot be made (LdapGetLastError says why:
// LDAP_PARAM_ERROR for a null host).
LDAP* ldap_initW(wchar_t const* hostName, ULONG portNumber);
// secure 1 asks for LDAP over SSL.
LDAP* ldap_sslinitW(wchar_t const* hostName, ULONG portNumber, int secure);
ULONG ldap_connect(LDAP* ld, l_timeval* timeout);
ULONG ldap_unbind(LDAP* ld);
ULONG ldap_unbind_s(LDAP* ld);
ULONG ldap_set_optionW(LDAP* ld, int option, void const* invalue);
ULONG ldap_get_optionW(LDAP* ld, int option, void* outvalue);
ULONG LdapGetLastError();

// Binds. method LDAP_AUTH_NEGOTIATE with credentials null or a
// SEC_WINNT_AUTH_IDENTITY_W, or LDAP_AUTH_SIMPLE with a password as text.
ULONG ldap_bind_sW(LDAP* ld, wchar_t const* dn, wchar_t const* cred, ULONG method);
ULONG ldap_simple_bind_sW(LDAP* ld, wchar_t const* dn, wchar_t const* passwd);

// Searches. attrs is null-terminated (null or empty: all attributes). *res
// receives the result (also on most failures) and is freed by the caller.
ULONG ldap_search_ext_sW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                         wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                         PLDAPControlW* clientControls, l_timeval* timeout, ULONG sizeLimit, LDAPMessage** res);
ULONG ldap_search_sW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter, wchar_t const* const* attrs,
                     ULONG attrsonly, LDAPMessage** res);
PLDAPSearch ldap_search_init_pageW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                                   wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                                   PLDAPControlW* clientControls, ULONG pageTimeLimit, ULONG totalSizeLimit,
                                   PLDAPSortKeyW* sortKeys);
ULONG ldap_get_next_page_s(LDAP* ld, PLDAPSearch search, l_timeval* timeout, ULONG pageSize, ULONG* totalCount,
                           LDAPMessage** results);
ULONG ldap_search_abandon_page(LDAP* ld, PLDAPSearch search);

// Results.
ULONG ldap_parse_resultW(LDAP* ld, LDAPMessage* res, ULONG* returnCode, wchar_t** matchedDNs, wchar_t** errorMessage,
                         wchar_t*** referrals, PLDAPControlW** serverControls, BOOLEAN freeIt);
ULONG ldap_result2error(LDAP* ld, LDAPMessage* res, ULONG freeIt);
ULONG ldap_count_entries(LDAP* ld, LDAPMessage* res);
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res);
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
wchar_t* ldap_get_dnW(LDAP* ld, LDAPMessage* entry);
wchar_t* ldap_first_attributeW(LDAP* ld, LDAPMessage* entry, BerElement** ptr);
wchar_t* ldap_next_attributeW(LDAP* ld, LDAPMessage* entry, BerElement* ptr);
berval** ldap_get_values_lenW(LDAP* ld, LDAPMessage* entry, wchar_t const* attr);
ULONG ldap_count_values_len(berval** vals);
ULONG ldap_value_free_len(berval** vals);
// Arrays of texts (the referrals of ldap_parse_resultW).
ULONG ldap_value_freeW(wchar_t** vals);
ULONG ldap_msgfree(LDAPMessage* res);
void ldap_memfreeW(wchar_t* block);
ULONG ldap_controls_freeW(LDAPControlW** controls);
ULONG ldap_control_freeW(LDAPControlW* control);

// Writes. The tree delete control goes in serverControls of the delete.
ULONG ldap_add_ext_sW(LDAP* ld, wchar_t const* dn, LDAPModW* attrs[], PLDAPControlW* serverControls,
                      PLDAPControlW* clientControls);
ULONG ldap_modify_ext_sW(LDAP* ld, wchar_t const* dn, LDAPModW* mods[], PLDAPControlW* serverControls,
                         PLDAPControlW* clientControls);
ULONG ldap_delete_ext_sW(LDAP* ld, wchar_t const* dn, PLDAPControlW* serverControls, PLDAPControlW* clientControls);
ULONG ldap_rename_ext_sW(LDAP* ld, wchar_t const* dn, wchar_t const* newRdn, wchar_t const* newParent,
                         INT deleteOldRdn, PLDAPControlW* serverControls, PLDAPControlW* clientControls);

// Texts of result codes (static; never freed). An unknown code has
// "Unknown error".
wchar_t const* ldap_err2stringW(ULONG err);
char const* ldap_err2stringA(ULONG err);

// BER encoding and decoding. ber_printf knows "{}" and "[]" (sequence and
// set), 'i' and 'e' (INT), 'b' (INT, boolean), 'n' (null), 'o' (char*
// and ULONG length), 's' (char*, zero-terminated), 'O' (berval*), 't' (ULONG
// tag of the next element); it answers 0, or -1 for an unknown letter or a
// failure. ber_scanf knows "{}" and "[]", 'i', 'e' and 'b' (INT*), 'n', 'x'
// (skip one element), 'a' (char**, freed with ldap_memfree), 'O' (berval**,
// freed with ber_bvfree) and 't' (ULONG*, the next tag); it answers
// LBER_ERROR when the bytes do not hold what the format says, or for an
// unknown letter, and then changes no output (nothing to free). A value
// longer than the bytes, or an empty input, is such a failure.
BerElement* ber_alloc_t(INT options);
BerElement* ber_init(berval* bv);
INT ber_printf(BerElement* ber, char const* fmt, ...);
ULONG ber_scanf(BerElement* ber, char const* fmt, ...);
INT ber_flatten(BerElement* ber, PBERVAL* bv);
void ber_free(BerElement* ber, INT freeBuffer);
void ber_bvfree(berval* bv);
berval* ber_bvdup(berval* bv);
void ldap_memfree(char* block);

// The unsuffixed names, as a Unicode build has them.
inline LDAP* ldap_init(wchar_t const* hostName, ULONG portNumber) { return ldap_initW(hostName, portNumber); }
inline LDAP* ldap_sslinit(wchar_t const* hostName, ULONG portNumber, int secure)
{
    return ldap_sslinitW(hostName, portNumber, secure);
}
inline ULONG ldap_set_option(LDAP* ld, int option, void const* invalue) { return ldap_set_optionW(ld, option, invalue); }
inline ULONG ldap_get_option(LDAP* ld, int option, void* outvalue) { return ldap_get_optionW(ld, option, outvalue); }
inline ULONG ldap_bind_s(LDAP* ld, wchar_t const* dn, wchar_t const* cred, ULONG method)
{
    return ldap_bind_sW(ld, dn, cred, method);
}
inline ULONG ldap_simple_bind_s(LDAP* ld, wchar_t const* dn, wchar_t const* passwd)
{
    return ldap_simple_bind_sW(ld, dn, passwd);
}
inline ULONG ldap_search_ext_s(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                               wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                               PLDAPControlW* clientControls, l_timeval* timeout, ULONG sizeLimit, LDAPMessage** res)
{
    return ldap_search_ext_sW(ld, base, scope, filter, attrs, attrsonly, serverControls, clientControls, timeout,
                              sizeLimit, res);
}
inline PLDAPSearch ldap_search_init_page(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                                         wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                                         PLDAPControlW* clientControls, ULONG pageTimeLimit, ULONG totalSizeLimit,
                                         PLDAPSortKeyW* sortKeys)
{
    return ldap_search_init_pageW(ld, base, scope, filter, attrs, attrsonly, serverControls, clientControls,
                                  pageTimeLimit, totalSizeLimit, sortKeys);
}
inline ULONG ldap_parse_result(LDAP* ld, LDAPMessage* res, ULONG* returnCode, wchar_t** matchedDNs,
                               wchar_t** errorMessage, wchar_t*** referrals, PLDAPControlW** serverControls,
                               BOOLEAN freeIt)
{
    return ldap_parse_resultW(ld, res, returnCode, matchedDNs, errorMessage, referrals, serverControls, freeIt);
}
inline wchar_t* ldap_get_dn(LDAP* ld, LDAPMessage* entry) { return ldap_get_dnW(ld, entry); }
inline wchar_t* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ptr)
{
    return ldap_first_attributeW(ld, entry, ptr);
}
inline wchar_t* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ptr)
{
    return ldap_next_attributeW(ld, entry, ptr);
}
inline berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, wchar_t const* attr)
{
    return ldap_get_values_lenW(ld, entry, attr);
}
inline ULONG ldap_add_ext_s(LDAP* ld, wchar_t const* dn, LDAPModW* attrs[], PLDAPControlW* serverControls,
                            PLDAPControlW* clientControls)
{
    return ldap_add_ext_sW(ld, dn, attrs, serverControls, clientControls);
}
inline ULONG ldap_modify_ext_s(LDAP* ld, wchar_t const* dn, LDAPModW* mods[], PLDAPControlW* serverControls,
                               PLDAPControlW* clientControls)
{
    return ldap_modify_ext_sW(ld, dn, mods, serverControls, clientControls);
}
inline ULONG ldap_delete_ext_s(LDAP* ld, wchar_t const* dn, PLDAPControlW* serverControls,
                               PLDAPControlW* clientControls)
{
    return ldap_delete_ext_sW(ld, dn, serverControls, clientControls);
}
inline ULONG ldap_rename_ext_s(LDAP* ld, wchar_t const* dn, wchar_t const* newRdn, wchar_t const* newParent,
                               INT deleteOldRdn, PLDAPControlW* serverControls, PLDAPControlW* clientControls)
{
    return ldap_rename_ext_sW(ld, dn, newRdn, newParent, deleteOldRdn, serverControls, clientControls);
}
inline wchar_t const* ldap_err2string(ULONG err) { return ldap_err2stringW(err); }
inline void ldap_memfree(wchar_t* block) { ldap_memfreeW(block); }
inline ULONG ldap_controls_free(LDAPControlW** controls) { return ldap_controls_freeW(controls); }
