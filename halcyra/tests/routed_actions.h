#pragma once
// The actions of the server's routing table, the session's own closing
// last: what a console sends to reach every routed schema once, on the test
// host as on a started server.

namespace halcyra_test {

inline wchar_t const* const kRoutedActions[] = {
    L"OpenSession", L"GetZemConfiguration", L"ApplyZemConfiguration", L"PutZemConfiguration",
    L"CreateArchive", L"GetArchivesInfo", L"RestoreArchive", L"GetServerLogTemplates", L"GetEventLog",
    L"PutEventLog", L"CollectEventLog", L"InvokeCommand", L"GetUADescription", L"PutUALog", L"ConfirmUAEvents",
    L"ZemConfigurationChanged", L"GetSecurityDomainInfo", L"BuildReport", L"AbortReport", L"GetServiceInfo",
    L"SetServersProperties", L"ApplyZemPolicies", L"GetZemPolicies", L"GetZemRepositoryInfo",
    L"ApplyZemRepository", L"GetZemTasksInfo", L"ApplyZemTasks", L"InstallCommandResult", L"InstallCommandNotify",
    L"ApplyPenlark", L"GetZemHierarchy", L"GetZemFederation", L"GetZemObjectsProperties", L"SoftwarePassport",
    L"GetDashboardStatistics", L"JaCartaCommand", L"FederationCommand", L"ApplyCryptoKey", L"GetRecoveryKeys",
    L"ServiceCommand", L"GetCryptoKeys", L"CloseSession",
};

} // namespace halcyra_test
