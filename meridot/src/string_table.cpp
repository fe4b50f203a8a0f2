// The activities library's string table, registered under its own module
// handle when the library is loaded. The ids are those of meridot/message_ids.h.

#include "meridot/message_ids.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module_texts.h"
#include "qe/messages.h"

QE_DEFINE_SELF_INSTANCE();

namespace {

constexpr LANGID kEnglish = 0x0409;

constexpr platform::ModuleText kTexts[] = {
    {kEnglish, VelixServer::msg::ServerPropertiesNotValid,
     L"The Properties document stored for the server is not a valid XML document."},
    {kEnglish, VelixServer::msg::AgentPropertiesNotValid,
     L"The Properties document stored for the computer is not a valid XML document."},
    {kEnglish, VelixServer::msg::KindSecurityDomains, L"Security domains"},
    {kEnglish, VelixServer::msg::KindServers, L"Servers"},
    {kEnglish, VelixServer::msg::KindAgents, L"Computers"},
    {kEnglish, VelixServer::msg::KindContainers, L"Directory containers"},
    {kEnglish, VelixServer::msg::OwnServerNotSet, L"The configuration was loaded, but this server could not be set on"},
    {kEnglish, VelixServer::msg::OwnServerNotSetDetail,
     L"This server's own object is missing from the object model or its working settings could not be read"},
    {kEnglish, VelixServer::msg::ObjectsDeleted, L"%s deleted: %s\n"},
    {kEnglish, VelixServer::msg::ObjectsCreated, L"%s created: %s\n"},
    {kEnglish, VelixServer::msg::ConfigurationLoadOperation, L"Loading the configuration from the directory store"},
    {kEnglish, VelixServer::msg::TokenInformationEmpty, L"The access token's information is empty."},
    {kEnglish, VelixServer::msg::MessageBodyNotValid, L"The message body is not a valid XML document."},
    {kEnglish, VelixServer::msg::RequestBodyNotValid,
     L"The XML text is not valid: it does not parse, or it lacks the element the operation reads."},
    {kEnglish, VelixServer::msg::InvokeCommandUnknown, L"The command of the request is not one the server knows."},
    {kEnglish, VelixServer::msg::RoutedBodyNotValid, L"The request body is not a valid XML document."},
    {kEnglish, VelixServer::msg::EventLogServerMissing,
     L"The event-log request names no server with its class, type and SID."},
    {kEnglish, VelixServer::msg::AgentsMissing, L"The request names no agents."},
    {kEnglish, VelixServer::msg::ConfigurationObjectsMissing, L"The configuration request names no objects."},
    {kEnglish, VelixServer::msg::RoutingRefused, L" The request cannot be passed on to a subordinate server."},
    {kEnglish, VelixServer::msg::AgentsWithoutServer, L"None of the agents named belongs to a server."},
    {kEnglish, VelixServer::msg::AgentsOfSeveralServers,
     L"The agents named belong to several servers; one request may address the agents of one server only."},
    {kEnglish, VelixServer::msg::TargetServerNotBelow, L"The target server is not below this server."},
    {kEnglish, VelixServer::msg::AgentSessionOpen, L"The agent %2 already has an open session %1."},
    {kEnglish, VelixServer::msg::ServerSessionOpen, L"The server %2 already has an open session %1."},
    {kEnglish, VelixServer::msg::ConsoleSessionOpen, L"The console %2 already has an open session %1."},
    {kEnglish, VelixServer::msg::ClientSessionOpen, L"The client %2 already has an open session %1."},
    {kEnglish, VelixServer::msg::AttachmentNotValid, L"The attached file is not a valid XML document."},
    {kEnglish, VelixServer::msg::DefaultParameter, L"(not specified)"},
    {kEnglish, VelixServer::msg::PolicyRevisionInvalid, L"A policy block's revision must be 1 or more."},
    {kEnglish, VelixServer::msg::PolicyBlockShape, L"A policy block of this type must hold exactly one node."},
    {kEnglish, VelixServer::msg::PolicyBlockTwice, L"The configuration holds two policy blocks of this type and revision."},
    {kEnglish, VelixServer::msg::UnknownEventTemplate, L"The journal has no message template of this number."},
    {kEnglish, VelixServer::msg::ConfirmedNodeMissing, L"The XML holds no node at the path %1."},
    {kEnglish, VelixServer::msg::FileReplyOperation, L"Sending the file reply"},
    {kEnglish, VelixServer::msg::FileReplyNothingToSend, L"The reply names no file to send"},
    {kEnglish, VelixServer::msg::FileReplyNeedsFileOrException,
     L"A file reply needs a file or an exception to answer with"},
    // The server object model.
    {kEnglish, VelixServer::msg::ContainerTypeUnknown,
     L"The class name is not a known directory container type (a domain or an organisational unit)."},
    {kEnglish, VelixServer::msg::ValueNotValid,
     L"The value is not valid here: it is not well-formed XML, or not one of the names accepted."},
    {kEnglish, VelixServer::msg::WeekdayUnknown, L"The schedule names a day of the week that does not exist."},
    {kEnglish, VelixServer::msg::ScheduleItemDescription, L"Starting %s, every %I64d %s"},
    {kEnglish, VelixServer::msg::ScheduleUnitMinutes, L"minutes"},
    {kEnglish, VelixServer::msg::ScheduleUnitHours, L"hours"},
    {kEnglish, VelixServer::msg::ScheduleUnitDays, L"days"},
    // Stored directory records.
    {kEnglish, VelixServer::msg::ContainerKindUnknown, L"The directory container is neither a domain nor an organisational unit."},
    {kEnglish, VelixServer::msg::MailSettingsIncomplete, L"The mail settings lack the mail server, the port, the sender or the credentials they require."},
    {kEnglish, VelixServer::msg::MailRuleSourceEmpty, L"A mail rule names no event source."},
    {kEnglish, VelixServer::msg::MailRuleCategoryInvalid, L"A mail rule's category must be 1 or more."},
    {kEnglish, VelixServer::msg::MailRuleEventInvalid, L"A mail rule's event ids must be 1 or more."},
    // Agent report sections and child-server hierarchy state.
    {kEnglish, VelixServer::msg::ComponentsTwice,
     L"The security-subsystem report lists components both inline and in an attachment."},
    {kEnglish, VelixServer::msg::VersionIncomplete,
     L"The version report lacks build, version, versionFlags, productFlags or productType."},
    {kEnglish, VelixServer::msg::StatisticsIncomplete, L"The statistics report lacks lastActivity or uaMarker."},
    {kEnglish, VelixServer::msg::HierarchyDocumentNotValid,
     L"The hierarchy document attached to the child server's reply is not a valid XML document."},
    // The configuration queries' answers.
    {kEnglish, VelixServer::msg::ConfigurationSaveFailed,
     L"The configuration document could not be saved to the server's temporary directory."},
    {kEnglish, VelixServer::msg::ObjectsPropertiesSaveFailed,
     L"The objects' properties document could not be saved to the server's temporary directory."},
    {kEnglish, VelixServer::msg::HierarchySaveFailed,
     L"The hierarchy document could not be saved to the server's temporary directory."},
    // Journal display names.
    {kEnglish, VelixServer::msg::SoftwarePassportName, L"Software passport"},
    {kEnglish, VelixServer::msg::ReportUserAccess, L"User access"},
    {kEnglish, VelixServer::msg::ReportWorkstationResources, L"Workstation resources"},
    {kEnglish, VelixServer::msg::ReportUserIdentifiers, L"User identifiers"},
    {kEnglish, VelixServer::msg::ReportSoftwarePassport, L"Software passports"},
    {kEnglish, VelixServer::msg::PropertyArchivesDirectory, L"Archives directory"},
    {kEnglish, VelixServer::msg::PropertyTempDirectory, L"Temporary directory"},
    {kEnglish, VelixServer::msg::PropertyRepositoryDirectory, L"Repository directory"},
    {kEnglish, VelixServer::msg::PropertyTraceSettings, L"Trace settings"},
    {kEnglish, VelixServer::msg::PropertyServerSessionSettings, L"Server session settings"},
    {kEnglish, VelixServer::msg::CommandLock, L"Lock the computer"},
    {kEnglish, VelixServer::msg::CommandUnlock, L"Unlock the computer"},
    {kEnglish, VelixServer::msg::CommandRestart, L"Restart the computer"},
    {kEnglish, VelixServer::msg::CommandShutdown, L"Shut down the computer"},
    {kEnglish, VelixServer::msg::CommandSecuritySubsystem, L"Read the security subsystem information"},
    {kEnglish, VelixServer::msg::CommandPolicies, L"Read the policies"},
    {kEnglish, VelixServer::msg::CommandGpUpdate, L"Update the group policies"},
    {kEnglish, VelixServer::msg::CommandApplyProperties, L"Apply the properties"},
    {kEnglish, VelixServer::msg::CommandApplyHWChangeConfiguration, L"Apply the hardware change configuration"},
    {kEnglish, VelixServer::msg::CommandZemPoliciesUpdate, L"Update the policies"},
    {kEnglish, VelixServer::msg::CommandSetComponentConfiguration, L"Set the component configuration"},
    {kEnglish, VelixServer::msg::CommandFunctionRecheck, L"Recheck the functions"},
    {kEnglish, VelixServer::msg::CommandTerminateSession, L"End the session"},
    {kEnglish, VelixServer::msg::LogApplication, L"Application"},
    {kEnglish, VelixServer::msg::LogSystem, L"System"},
    {kEnglish, VelixServer::msg::LogSecurity, L"Security"},
    {kEnglish, VelixServer::msg::ThreatLow, L"Low"},
    {kEnglish, VelixServer::msg::ThreatMedium, L"Medium"},
    {kEnglish, VelixServer::msg::ThreatHigh, L"High"},
    {kEnglish, VelixServer::msg::PolicyBasic, L"Basic policy"},
    {kEnglish, VelixServer::msg::PolicyDacs, L"Access control policy"},
    {kEnglish, VelixServer::msg::PolicyPrinting, L"Printing control"},
    {kEnglish, VelixServer::msg::ComponentFirewall, L"Firewall"},
    {kEnglish, VelixServer::msg::ComponentNetworkAuthentication, L"Network authentication"},
    {kEnglish, VelixServer::msg::ComponentIntrusionPrevention, L"Intrusion prevention"},
    {kEnglish, VelixServer::msg::PolicyDeviceControl, L"Device control"},
    {kEnglish, VelixServer::msg::ArchiveAlertLog, L"Alert log"},
    {kEnglish, VelixServer::msg::LogCategoryServer, L"Server log"},
    {kEnglish, VelixServer::msg::LogCategoryStation, L"Computer log"},
    {kEnglish, VelixServer::msg::LogCategoryAlerts, L"Alert log"},
    {kEnglish, VelixServer::msg::ArchiveServerLog, L"Server log"},
    {kEnglish, VelixServer::msg::EventTypeInformation, L"Information"},
    {kEnglish, VelixServer::msg::EventTypeError, L"Error"},
    {kEnglish, VelixServer::msg::EventTypeWarning, L"Warning"},
    {kEnglish, VelixServer::msg::EventTypeAuditSuccess, L"Audit success"},
    {kEnglish, VelixServer::msg::EventTypeAuditFailure, L"Audit failure"},
    {kEnglish, VelixServer::msg::ComponentCommandActivate, L"Activate"},
    {kEnglish, VelixServer::msg::ComponentCommandDeactivate, L"Deactivate"},
    {kEnglish, VelixServer::msg::ComponentCommandQuarantineList, L"List the quarantine"},
    {kEnglish, VelixServer::msg::ComponentCommandScanStart, L"Start an on-demand scan"},
    {kEnglish, VelixServer::msg::ComponentCommandScanCancel, L"Cancel the on-demand scan"},
    {kEnglish, VelixServer::msg::ComponentCommandBasesUpdate, L"Update the anti-virus bases"},
    {kEnglish, VelixServer::msg::ComponentCommandQuarantineDelete, L"Delete from the quarantine"},
    {kEnglish, VelixServer::msg::ComponentCommandQuarantineRestore, L"Restore from the quarantine"},
    {kEnglish, VelixServer::msg::ComponentCommandForceUnblock, L"Unblock"},
    {kEnglish, VelixServer::msg::ComponentCommandBuildSes, L"Build the software environment"},
    {kEnglish, VelixServer::msg::ComponentCommandGetSes, L"Read the software environment"},
    {kEnglish, VelixServer::msg::ComponentCommandRefreshConfiguration, L"Refresh the configuration"},
    {kEnglish, VelixServer::msg::ComponentCommandChangeCryptoKeys, L"Change the crypto keys"},
    {kEnglish, VelixServer::msg::ComponentCommandGetRecoveryFile, L"Read the recovery file"},
    {kEnglish, VelixServer::msg::ComponentUpdates, L"Updates"},
    {kEnglish, VelixServer::msg::PolicyAccessControl, L"Access control"},
    {kEnglish, VelixServer::msg::ComponentAntivirus, L"Anti-virus"},
    {kEnglish, VelixServer::msg::ComponentDiskEncryption, L"Full-disk encryption"},
    {kEnglish, VelixServer::msg::AgentOfAnotherServer, L"The computer belongs to another server of the hierarchy."},
    {kEnglish, VelixServer::msg::AgentCorrupted,
     L"The computer's object in the configuration is corrupted; no session can be opened for it."},
    {kEnglish, VelixServer::msg::ServerOfAnotherServer, L"The server is not a child server of this server."},
    {kEnglish, VelixServer::msg::ServerCorrupted,
     L"The child server's object in the configuration is corrupted; no session can be opened for it."},
    {kEnglish, VelixServer::msg::ConsoleVersionNotSupported,
     L"The version of the management console is not supported by this server."},
    {kEnglish, VelixServer::msg::GatewayUserMismatch,
     L"The server connects through a federation gateway under an account other than the gateway's user."},
    {kEnglish, VelixServer::msg::ServerProcessMissing, L"The command names a server part, but the request has none."},
    {kEnglish, VelixServer::msg::ServerProcessTypeUnknown, L"The server part of the command is of no known type."},
    {kEnglish, VelixServer::msg::CommandResultDone, L"Done"},
    {kEnglish, VelixServer::msg::CommandResultFailed, L"Failed"},
    {kEnglish, VelixServer::msg::CommandResultNone, L"No result"},
    {kEnglish, VelixServer::msg::PassportFileNotValid, L"The software passport the computer returned does not load."},
    {kEnglish, VelixServer::msg::PassportAgentNotRegistered,
     L"The software passport was not stored: the computer is not registered."},
    {kEnglish, VelixServer::msg::PassportNotStored,
     L"The software passport was not stored: its file cannot be read or stored."},
    {kEnglish, VelixServer::msg::PassportRefused,
     L"The software passport was not stored: its id or generation time is refused."},
    {kEnglish, VelixServer::msg::PassportStatusUnknown, L"The software passport was not stored (status %u)."},
};

platform::ModuleTextRegistration const g_texts(platform::TextTable::Strings, kTexts);

constexpr platform::ModuleText kMessages[] = {
    {kEnglish, VelixServer::msg::DnWithoutDomain, L"The distinguished name does not end in domain components."},
    {kEnglish, VelixServer::msg::DnDomainEmpty, L"The domain of the distinguished name is empty."},
    // The toolkit's request and journal texts.
    {kEnglish, VelixServer::msg::AttachmentNotXml, L"The attachment does not hold a valid XML document."},
    {kEnglish, VelixServer::msg::XmlParsingFailed, L"A stored XML document of %1 could not be parsed."},
    {kEnglish, VelixServer::msg::SecuritySubsystemXmlParsingFailed,
     L"The security subsystem information stored for %1 could not be parsed."},
    {kEnglish, VelixServer::msg::PoliciesXmlParsingFailed, L"The policies stored for %1 could not be parsed."},
    {kEnglish, VelixServer::msg::PassportOperationLabel, L"Operation"},
    {kEnglish, VelixServer::msg::PassportAgentLabel, L"Computer"},
    {kEnglish, VelixServer::msg::NoActiveCryptoKey, L"The security domain has no active crypto key."},
};

platform::ModuleTextRegistration const g_messages(platform::TextTable::Messages, kMessages);

} // namespace

std::wstring VelixServer::msg::MessageText(unsigned id)
{
    wchar_t* text = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                                            FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                        g_hSelfInstance, id, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0)
        return L"<message " + std::to_wstring(id) + L" not found>";
    std::wstring result(text, length);
    LocalFree(text);
    return result;
}
