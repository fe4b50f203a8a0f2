/*
 * Holds the constant rows behind the well-known SIDs and hands them out as spans. Fixed accounts
 * carry their whole SID in the row, and Sid() turns that into a SidValue. Domain accounts carry a
 * relative id alone, because the rest of their SID depends on the domain at hand. Code that maps a
 * kind to a SID walks the spans from the front and takes the first match, so a kind must stay
 * unique within its table.
 */
#include "well_known_table.h"

namespace platform::security {

// Copies just the first count values, since subs has room for two whether or not the row needs
// them. {32, 544} with count 2 gives S-1-5-32-544, and {18, 0} with count 1 gives S-1-5-18 without
// the padding zero. In the Everyone row the count is 1 as well, so there the zero is a real value
// and the result is S-1-1-0. A count of 0 leaves the authority alone. A count above 2 would read
// past the array.
SidValue WellKnownAccount::Sid() const
{
    SidValue value;
    value.authority = authority;
    value.subs.assign(subs, subs + count);
    return value;
}

namespace {

// A row without a domain points here instead of holding null, so the domain pointer can be read
// without a check, unlike the SDDL name.
constexpr wchar_t kNone[] = L"";
constexpr wchar_t kLabel[] = L"Mandatory Label";

// The columns are kind, authority, count, values, SDDL name, account name, domain and use. The
// count is written by hand and must agree with the values beside it: too small a count silently
// shortens the SID, so {32, 544} with count 1 would become the BUILTIN domain itself. The rows for
// NT AUTHORITY and BUILTIN are domains and therefore name themselves as their own domain. kNoKind
// repeats across rows, so such a row is identified by its SID or its names and not by its kind.
constexpr WellKnownAccount kWellKnown[] = {
    {WinNullSid, 0, 1, {0, 0}, nullptr, L"NULL SID", kNone, SidTypeWellKnownGroup},
    {WinWorldSid, 1, 1, {0, 0}, L"WD", L"Everyone", kNone, SidTypeWellKnownGroup},
    {WinLocalSid, 2, 1, {0, 0}, nullptr, L"LOCAL", kNone, SidTypeWellKnownGroup},
    {kNoKind, 2, 1, {1, 0}, nullptr, L"CONSOLE LOGON", kNone, SidTypeWellKnownGroup},
    {WinCreatorOwnerSid, 3, 1, {0, 0}, L"CO", L"CREATOR OWNER", kNone, SidTypeWellKnownGroup},
    {WinCreatorGroupSid, 3, 1, {1, 0}, L"CG", L"CREATOR GROUP", kNone, SidTypeWellKnownGroup},
    {WinCreatorOwnerServerSid, 3, 1, {2, 0}, nullptr, L"CREATOR OWNER SERVER", kNone, SidTypeWellKnownGroup},
    {WinCreatorGroupServerSid, 3, 1, {3, 0}, nullptr, L"CREATOR GROUP SERVER", kNone, SidTypeWellKnownGroup},
    {WinCreatorOwnerRightsSid, 3, 1, {4, 0}, L"OW", L"OWNER RIGHTS", kNone, SidTypeWellKnownGroup},
    {WinNtAuthoritySid, 5, 0, {0, 0}, nullptr, kNtAuthority, kNtAuthority, SidTypeDomain},
    {WinDialupSid, 5, 1, {1, 0}, nullptr, L"DIALUP", kNtAuthority, SidTypeWellKnownGroup},
    {WinNetworkSid, 5, 1, {2, 0}, L"NU", L"NETWORK", kNtAuthority, SidTypeWellKnownGroup},
    {WinBatchSid, 5, 1, {3, 0}, nullptr, L"BATCH", kNtAuthority, SidTypeWellKnownGroup},
    {WinInteractiveSid, 5, 1, {4, 0}, L"IU", L"INTERACTIVE", kNtAuthority, SidTypeWellKnownGroup},
    {WinServiceSid, 5, 1, {6, 0}, L"SU", L"SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {WinAnonymousSid, 5, 1, {7, 0}, L"AN", L"ANONYMOUS LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {WinProxySid, 5, 1, {8, 0}, nullptr, L"PROXY", kNtAuthority, SidTypeWellKnownGroup},
    {WinEnterpriseControllersSid, 5, 1, {9, 0}, L"ED", L"ENTERPRISE DOMAIN CONTROLLERS", kNtAuthority,
     SidTypeWellKnownGroup},
    {WinSelfSid, 5, 1, {10, 0}, L"PS", L"SELF", kNtAuthority, SidTypeWellKnownGroup},
    {WinAuthenticatedUserSid, 5, 1, {11, 0}, L"AU", L"Authenticated Users", kNtAuthority, SidTypeWellKnownGroup},
    {WinRestrictedCodeSid, 5, 1, {12, 0}, L"RC", L"RESTRICTED", kNtAuthority, SidTypeWellKnownGroup},
    {WinTerminalServerSid, 5, 1, {13, 0}, nullptr, L"TERMINAL SERVER USER", kNtAuthority, SidTypeWellKnownGroup},
    {WinRemoteLogonIdSid, 5, 1, {14, 0}, nullptr, L"REMOTE INTERACTIVE LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {WinThisOrganizationSid, 5, 1, {15, 0}, nullptr, L"This Organization", kNtAuthority, SidTypeWellKnownGroup},
    {WinIUserSid, 5, 1, {17, 0}, nullptr, L"IUSR", kNtAuthority, SidTypeWellKnownGroup},
    {WinLocalSystemSid, 5, 1, {18, 0}, L"SY", L"SYSTEM", kNtAuthority, SidTypeWellKnownGroup},
    {WinLocalServiceSid, 5, 1, {19, 0}, L"LS", L"LOCAL SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {WinNetworkServiceSid, 5, 1, {20, 0}, L"NS", L"NETWORK SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {WinWriteRestrictedCodeSid, 5, 1, {33, 0}, L"WR", L"WRITE RESTRICTED", kNtAuthority, SidTypeWellKnownGroup},
    {WinNTLMAuthenticationSid, 5, 2, {64, 10}, nullptr, L"NTLM Authentication", kNtAuthority,
     SidTypeWellKnownGroup},
    {WinSChannelAuthenticationSid, 5, 2, {64, 14}, nullptr, L"SChannel Authentication", kNtAuthority,
     SidTypeWellKnownGroup},
    {WinDigestAuthenticationSid, 5, 2, {64, 21}, nullptr, L"Digest Authentication", kNtAuthority,
     SidTypeWellKnownGroup},
    {WinOtherOrganizationSid, 5, 1, {1000, 0}, nullptr, L"Other Organization", kNtAuthority, SidTypeWellKnownGroup},
    {WinBuiltinDomainSid, 5, 1, {32, 0}, nullptr, kBuiltin, kBuiltin, SidTypeDomain},
    {WinBuiltinAdministratorsSid, 5, 2, {32, 544}, L"BA", L"Administrators", kBuiltin, SidTypeAlias},
    {WinBuiltinUsersSid, 5, 2, {32, 545}, L"BU", L"Users", kBuiltin, SidTypeAlias},
    {WinBuiltinGuestsSid, 5, 2, {32, 546}, L"BG", L"Guests", kBuiltin, SidTypeAlias},
    {WinBuiltinPowerUsersSid, 5, 2, {32, 547}, L"PU", L"Power Users", kBuiltin, SidTypeAlias},
    {WinBuiltinAccountOperatorsSid, 5, 2, {32, 548}, L"AO", L"Account Operators", kBuiltin, SidTypeAlias},
    {WinBuiltinSystemOperatorsSid, 5, 2, {32, 549}, L"SO", L"Server Operators", kBuiltin, SidTypeAlias},
    {WinBuiltinPrintOperatorsSid, 5, 2, {32, 550}, L"PO", L"Print Operators", kBuiltin, SidTypeAlias},
    {WinBuiltinBackupOperatorsSid, 5, 2, {32, 551}, L"BO", L"Backup Operators", kBuiltin, SidTypeAlias},
    {WinBuiltinReplicatorSid, 5, 2, {32, 552}, L"RE", L"Replicator", kBuiltin, SidTypeAlias},
    {WinBuiltinPreWindows2000CompatibleAccessSid, 5, 2, {32, 554}, L"RU", L"Pre-Windows 2000 Compatible Access",
     kBuiltin, SidTypeAlias},
    {WinBuiltinRemoteDesktopUsersSid, 5, 2, {32, 555}, L"RD", L"Remote Desktop Users", kBuiltin, SidTypeAlias},
    {WinBuiltinNetworkConfigurationOperatorsSid, 5, 2, {32, 556}, L"NO", L"Network Configuration Operators",
     kBuiltin, SidTypeAlias},
    {WinBuiltinIncomingForestTrustBuildersSid, 5, 2, {32, 557}, nullptr, L"Incoming Forest Trust Builders",
     kBuiltin, SidTypeAlias},
    {WinBuiltinPerfMonitoringUsersSid, 5, 2, {32, 558}, L"MU", L"Performance Monitor Users", kBuiltin,
     SidTypeAlias},
    {WinBuiltinPerfLoggingUsersSid, 5, 2, {32, 559}, L"LU", L"Performance Log Users", kBuiltin, SidTypeAlias},
    {WinBuiltinAuthorizationAccessSid, 5, 2, {32, 560}, nullptr, L"Windows Authorization Access Group", kBuiltin,
     SidTypeAlias},
    {WinBuiltinTerminalServerLicenseServersSid, 5, 2, {32, 561}, nullptr, L"Terminal Server License Servers",
     kBuiltin, SidTypeAlias},
    {WinBuiltinDCOMUsersSid, 5, 2, {32, 562}, nullptr, L"Distributed COM Users", kBuiltin, SidTypeAlias},
    {WinBuiltinIUsersSid, 5, 2, {32, 568}, L"IS", L"IIS_IUSRS", kBuiltin, SidTypeAlias},
    {WinBuiltinCryptoOperatorsSid, 5, 2, {32, 569}, L"CY", L"Cryptographic Operators", kBuiltin, SidTypeAlias},
    {kNoKind, 5, 2, {32, 573}, L"ER", L"Event Log Readers", kBuiltin, SidTypeAlias},
    {kNoKind, 5, 2, {32, 574}, L"CD", L"Certificate Service DCOM Access", kBuiltin, SidTypeAlias},
    {kNoKind, 5, 2, {32, 578}, L"HA", L"Hyper-V Administrators", kBuiltin, SidTypeAlias},
    {kNoKind, 5, 2, {32, 579}, L"AA", L"Access Control Assistance Operators", kBuiltin, SidTypeAlias},
    {kNoKind, 5, 2, {32, 580}, L"RM", L"Remote Management Users", kBuiltin, SidTypeAlias},
    {WinUntrustedLabelSid, 16, 1, {0, 0}, nullptr, L"Untrusted Mandatory Level", kLabel, SidTypeLabel},
    {WinLowLabelSid, 16, 1, {4096, 0}, L"LW", L"Low Mandatory Level", kLabel, SidTypeLabel},
    {WinMediumLabelSid, 16, 1, {8192, 0}, L"ME", L"Medium Mandatory Level", kLabel, SidTypeLabel},
    {kNoKind, 16, 1, {8448, 0}, L"MP", L"Medium Plus Mandatory Level", kLabel, SidTypeLabel},
    {WinHighLabelSid, 16, 1, {12288, 0}, L"HI", L"High Mandatory Level", kLabel, SidTypeLabel},
    {WinSystemLabelSid, 16, 1, {16384, 0}, L"SI", L"System Mandatory Level", kLabel, SidTypeLabel},
    {kNoKind, 16, 1, {20480, 0}, nullptr, L"Protected Process Mandatory Level", kLabel, SidTypeLabel},
};

// The relative id is appended to the domain part of a SID: id 512 in S-1-5-21-1-2-3 gives
// S-1-5-21-1-2-3-512. The ids here are all below 1000. CreateWellKnownSid and IsWellKnownSid
// search the fixed table before this one, so a kind entered in both would be answered from there
// and its row here would have no effect.
constexpr DomainAccount kDomainAccounts[] = {
    {WinAccountAdministratorSid, 500, L"Administrator", SidTypeUser},
    {WinAccountGuestSid, 501, L"Guest", SidTypeUser},
    {WinAccountKrbtgtSid, 502, L"krbtgt", SidTypeUser},
    {WinAccountDomainAdminsSid, 512, L"Domain Admins", SidTypeGroup},
    {WinAccountDomainUsersSid, 513, L"Domain Users", SidTypeGroup},
    {WinAccountDomainGuestsSid, 514, L"Domain Guests", SidTypeGroup},
    {WinAccountComputersSid, 515, L"Domain Computers", SidTypeGroup},
    {WinAccountControllersSid, 516, L"Domain Controllers", SidTypeGroup},
    {WinAccountCertAdminsSid, 517, L"Cert Publishers", SidTypeAlias},
    {WinAccountSchemaAdminsSid, 518, L"Schema Admins", SidTypeGroup},
    {WinAccountEnterpriseAdminsSid, 519, L"Enterprise Admins", SidTypeGroup},
    {WinAccountPolicyAdminsSid, 520, L"Group Policy Creator Owners", SidTypeGroup},
    {WinAccountRasAndIasServersSid, 553, L"RAS and IAS Servers", SidTypeAlias},
};

} // namespace

// The span takes its length from the array, so a new row needs no count changed elsewhere. The
// rows are constants that live as long as the program, which is why FixedKind can return a pointer
// to one.
std::span<WellKnownAccount const> WellKnownAccounts() { return kWellKnown; }
// Same lifetime as the fixed accounts; DomainKind keeps a pointer to a row after its loop has
// ended.
std::span<DomainAccount const> StandardDomainAccounts() { return kDomainAccounts; }

} // namespace platform::security
