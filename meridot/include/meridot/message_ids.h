#pragma once
// Ids of the activities library's own texts: its string table, and the
// numbers the object model gives of its message table.

#include <string>

namespace VelixServer::msg {

// The stored Properties document of a server or an agent does not parse.
inline constexpr unsigned ServerPropertiesNotValid = 6;
inline constexpr unsigned AgentPropertiesNotValid = 7;
// The configuration load: the kind names of its changed-object text
// (security domains, servers, agents, directory containers), the two texts
// of a failure to set this server on, the deleted and the created names of
// one kind (printf formats: kind, names), and the name of the load.
inline constexpr unsigned KindSecurityDomains = 57;
inline constexpr unsigned KindServers = 58;
inline constexpr unsigned KindAgents = 59;
inline constexpr unsigned KindContainers = 60;
inline constexpr unsigned OwnServerNotSet = 61;
inline constexpr unsigned OwnServerNotSetDetail = 62;
inline constexpr unsigned ObjectsDeleted = 206;
inline constexpr unsigned ObjectsCreated = 207;
inline constexpr unsigned ConfigurationLoadOperation = 274;
// A token's information came back empty.
inline constexpr unsigned TokenInformationEmpty = 8;
// The body of a message is not a valid XML document.
inline constexpr unsigned MessageBodyNotValid = 9;
// An XML text (a request body, a stored policy block) does not parse or
// lacks what is read from it.
inline constexpr unsigned RequestBodyNotValid = 11;

// Reports: a clients report names no agent; the agents text that stands for
// the server as the report's source; the abort request's description.
inline constexpr unsigned ReportAgentsMissing = 26;
inline constexpr unsigned ReportServerSource = 27;
inline constexpr unsigned ReportAbortRequested = 28;

// The command of an "InvokeCommand" request is none the server knows.
inline constexpr unsigned InvokeCommandUnknown = 10;
// Routing a request to a child server: the body is not XML; an event-log
// request names no complete server; no agents are named; a configuration
// request names no objects.
inline constexpr unsigned RoutedBodyNotValid = 12;
inline constexpr unsigned EventLogServerMissing = 13;
inline constexpr unsigned AgentsMissing = 14;
inline constexpr unsigned ConfigurationObjectsMissing = 15;
// Why a request cannot be routed, each followed by text 252.
inline constexpr unsigned RoutingRefused = 252;
inline constexpr unsigned AgentsWithoutServer = 253;
inline constexpr unsigned AgentsOfSeveralServers = 254;
inline constexpr unsigned TargetServerNotBelow = 255;
// A client still has an open session (inserts: the session id, the client
// id): an agent, a server, a console, any other client.
inline constexpr unsigned AgentSessionOpen = 120;
inline constexpr unsigned ServerSessionOpen = 123;
inline constexpr unsigned ConsoleSessionOpen = 121;
inline constexpr unsigned ClientSessionOpen = 38;
// An attached XML file does not load.
inline constexpr unsigned AttachmentNotValid = 93;
// Event-log collection: the request names no agent; the key of a scheduled
// collection names neither a server nor an agent; the object of that key has
// no collection schedule.
inline constexpr unsigned CollectAgentsMissing = 39;
inline constexpr unsigned CollectKeyNotMachine = 40;
inline constexpr unsigned CollectScheduleMissing = 41;

// The parameter written when an action has nothing to say.
inline constexpr unsigned DefaultParameter = 37;
// A journal template the table does not know.
inline constexpr unsigned UnknownEventTemplate = 138;
// No node answers the path that a caller relies on (insert: the path).
inline constexpr unsigned ConfirmedNodeMissing = 50;
// A file reply with neither a file nor an exception to send: the operation
// name, and the two sentences of its description.
inline constexpr unsigned FileReplyOperation = 52;
inline constexpr unsigned FileReplyNothingToSend = 53;
inline constexpr unsigned FileReplyNeedsFileOrException = 54;
// A file the reply would carry cannot be opened (insert: its path).
inline constexpr unsigned FileReplyFileUnreadable = 55;

// Group policies: the applied attachment does not load (as the error
// activity's journal reads it); the operation a standard exception ends (the
// policy apply, an installer's notification); the document holds no
// container with blocks; the effective policy document
// could not be written; the policy fetch failed with a standard exception;
// the announcement failed with one; one source of the fetch's journal text
// (printf format: the source's link).
inline constexpr unsigned PoliciesAttachmentNotValid = 94;
inline constexpr unsigned RequestHandlingFailed = 95;
inline constexpr unsigned PoliciesContainerMissing = 96;
inline constexpr unsigned PoliciesFileNotWritten = 100;
inline constexpr unsigned PoliciesFetchFailed = 101;
inline constexpr unsigned PoliciesAnnounceFailed = 103;
inline constexpr unsigned PoliciesSource = 214;
// A policy block's revision is not positive.
inline constexpr unsigned PolicyRevisionInvalid = 97;
// A policy block of another type does not hold exactly one node.
inline constexpr unsigned PolicyBlockShape = 98;
// Two policy blocks of one type and revision.
inline constexpr unsigned PolicyBlockTwice = 99;

// A console's command: the server's part of it is missing or of no known
// type; an agent's result in the journal (answered, failed, no result); a
// passport file that does not load; why a returned passport was not stored
// (the agent is not registered, the file could not be stored, the id or
// time is refused, any other status: printf format with the status).
inline constexpr unsigned ServerProcessMissing = 23;
inline constexpr unsigned ServerProcessTypeUnknown = 25;
inline constexpr unsigned CommandResultDone = 281;
inline constexpr unsigned CommandResultFailed = 43;
inline constexpr unsigned CommandResultNone = 280;
inline constexpr unsigned PassportAgentNotRegistered = 249;
inline constexpr unsigned PassportNotStored = 250;
inline constexpr unsigned PassportRefused = 251;
inline constexpr unsigned PassportStatusUnknown = 275;

// The server object model.
// A directory container's class name is neither a domain nor an organisational unit.
inline constexpr unsigned ContainerTypeUnknown = 3401;
// A text is not valid where it was given: a filter that is not XML, a trust mode of no known name.
inline constexpr unsigned ValueNotValid = 3405;
// A weekly schedule item names no weekday.
inline constexpr unsigned WeekdayUnknown = 3406;
// A schedule item in words: its start, its interval and the unit word (a printf format).
inline constexpr unsigned ScheduleItemDescription = 3407;
// The unit words of schedule intervals.
inline constexpr unsigned ScheduleUnitMinutes = 3408;
inline constexpr unsigned ScheduleUnitHours = 3409;
inline constexpr unsigned ScheduleUnitDays = 3410;

// Stored directory records: a container of no known kind; mail settings
// lacking a required attribute, a rule without source name, a category or
// event id below 1.
inline constexpr unsigned ContainerKindUnknown = 63;
inline constexpr unsigned MailSettingsIncomplete = 65;
inline constexpr unsigned MailRuleSourceEmpty = 215;
inline constexpr unsigned MailRuleCategoryInvalid = 216;
inline constexpr unsigned MailRuleEventInvalid = 217;

// Security domains and mail settings of a configuration change: a security
// domain other than this server's own; a trust-mode change that cannot be
// made (an unknown mode, or no administrator for the firewall product); mail
// credentials for this server not encrypted with the console session's key.
inline constexpr unsigned SecurityDomainNotOwn = 322;
inline constexpr unsigned TrustModeChangeRefused = 323;
inline constexpr unsigned MailCredentialsNotSessionKey = 324;
// The firewall product's configuration: the operation that failed with a
// standard exception.
inline constexpr unsigned PenlarkOperationFailed = 325;

// Of the message table (numbers of their own, read with MessageText): a
// distinguished name does not end in domain components; its domain is empty.
inline constexpr unsigned DnWithoutDomain = 93;
inline constexpr unsigned DnDomainEmpty = 94;

// Of the message table: the toolkit's request and journal texts.
// An attachment that does not hold an XML document.
inline constexpr unsigned AttachmentNotXml = 78;
// A stored document of an agent did not parse (insert %1: the object's name):
// any document, its security-subsystem information, its policies.
inline constexpr unsigned XmlParsingFailed = 270;
inline constexpr unsigned SecuritySubsystemXmlParsingFailed = 271;
inline constexpr unsigned PoliciesXmlParsingFailed = 272;
// The labels of a passport journal record: the operation, the agent.
inline constexpr unsigned PassportOperationLabel = 278;
inline constexpr unsigned PassportAgentLabel = 131;
// Of the message table: the security domain has no active crypto key.
inline constexpr unsigned NoActiveCryptoKey = 301;

// Agent report sections and child-server hierarchy state: components both
// inline and in an attachment; a "Version" without one of its five numbers;
// "Statistics" without "lastActivity" or "uaMarker"; a child server's
// hierarchy document that does not load.
inline constexpr unsigned ComponentsTwice = 77;
inline constexpr unsigned VersionIncomplete = 81;
inline constexpr unsigned StatisticsIncomplete = 82;
inline constexpr unsigned HierarchyDocumentNotValid = 84;
// An agent's or child server's state report: the class of its "Source" is
// neither "Service" nor "Server"; a policy attachment that does not load, or
// cannot be saved back, when this server's markers are written into it; the
// configuration document a server report refers to does not load; a policy
// attachment that is no XML document; the reporting agent is not in the
// object model (insert: its id); the report speaks for an object its sender
// does not stand for (inserts: the object's id, the sender's).
inline constexpr unsigned ReportSourceClassUnknown = 73;
inline constexpr unsigned PolicyAttachmentNotLoaded = 74;
inline constexpr unsigned PolicyAttachmentNotSaved = 75;
inline constexpr unsigned ReportDocumentNotValid = 76;
inline constexpr unsigned PolicyDocumentNotValid = 79;
inline constexpr unsigned ReportingAgentUnknown = 296;
inline constexpr unsigned ReportNotTheSenders = 299;
// The configuration queries: the configuration document, resp. the
// objects' properties document, could not be saved.
inline constexpr unsigned ConfigurationSaveFailed = 67;
inline constexpr unsigned ObjectsPropertiesSaveFailed = 90;
// The hierarchy or federation document could not be saved.
inline constexpr unsigned HierarchySaveFailed = 89;

// A configuration change in the journal: the request body or its attached
// configuration document is not a valid XML document; the answers of a
// yes-or-no parameter; the heading of the updated objects' properties, the
// name of the collection schedule, and the lines of the other property kinds
// (printf formats: the host names).
inline constexpr unsigned ConfigurationRequestNotValid = 68;
// Applying a configuration change: the operation name of a failure that
// was no error of the framework's; a "TransportSettings" or
// "RegistrationInfo" that lacks a required value; a corrupted object of
// another security domain (inserts: class, id, SID, security domain id); a
// server moved to or from a server known through a federation gateway; an
// object of another security domain (insert: its SID).
inline constexpr unsigned ConfigurationApplyFailed = 69;
inline constexpr unsigned TransportSettingsIncomplete = 71;
inline constexpr unsigned RegistrationInfoIncomplete = 72;
inline constexpr unsigned CorruptedObjectOfOtherDomain = 220;
inline constexpr unsigned FederatedParentRefused = 293;
inline constexpr unsigned ObjectOfOtherDomain = 321;
inline constexpr unsigned JournalYes = 180;
inline constexpr unsigned JournalNo = 181;
inline constexpr unsigned UpdatedPropertiesHeading = 182;
inline constexpr unsigned UpdatedLogSchedule = 183;
inline constexpr unsigned UpdatedArchiveSchedule = 210;
inline constexpr unsigned UpdatedUaMailFilter = 211;
inline constexpr unsigned UpdatedTransportSettings = 212;

// An alert confirmation: its body is not a valid XML document, names no
// "type", or carries no note; in the journal, the threat levels of no level
// chosen, "all alerts", the threat-level label, the agents' label, the
// heading of chosen alerts and the label of their ids.
inline constexpr unsigned ConfirmBodyNotValid = 127;
inline constexpr unsigned ConfirmTypeMissing = 128;
inline constexpr unsigned ConfirmNoteMissing = 129;
inline constexpr unsigned ThreatLevelsAny = 174;
inline constexpr unsigned ConfirmAllAlerts = 175;
inline constexpr unsigned ConfirmThreatLevels = 176;
inline constexpr unsigned ConfirmAgents = 177;
inline constexpr unsigned ConfirmChosenAlerts = 178;
inline constexpr unsigned ConfirmAlertIds = 179;

// Journal display names: what people read in journal parameters for the
// protocol's keywords, numbers and component commands. The policy type of a
// software passport and its component share one text, as do the anti-virus
// policy type and component.
inline constexpr unsigned SoftwarePassportName = 139;
inline constexpr unsigned ReportUserAccess = 141;
inline constexpr unsigned ReportWorkstationResources = 142;
inline constexpr unsigned ReportUserIdentifiers = 143;
inline constexpr unsigned ReportSoftwarePassport = 287;
inline constexpr unsigned PropertyArchivesDirectory = 150;
inline constexpr unsigned PropertyTempDirectory = 151;
inline constexpr unsigned PropertyRepositoryDirectory = 152;
inline constexpr unsigned PropertyTraceSettings = 153;
inline constexpr unsigned PropertyServerSessionSettings = 154;
inline constexpr unsigned CommandLock = 155;
inline constexpr unsigned CommandUnlock = 156;
inline constexpr unsigned CommandRestart = 157;
inline constexpr unsigned CommandShutdown = 158;
inline constexpr unsigned CommandSecuritySubsystem = 159;
inline constexpr unsigned CommandPolicies = 160;
inline constexpr unsigned CommandGpUpdate = 161;
inline constexpr unsigned CommandApplyProperties = 162;
inline constexpr unsigned CommandApplyHWChangeConfiguration = 164;
inline constexpr unsigned CommandZemPoliciesUpdate = 165;
inline constexpr unsigned CommandSetComponentConfiguration = 166;
inline constexpr unsigned CommandFunctionRecheck = 282;
inline constexpr unsigned CommandTerminateSession = 297;
inline constexpr unsigned LogApplication = 167;
inline constexpr unsigned LogSystem = 168;
inline constexpr unsigned LogSecurity = 169;
inline constexpr unsigned ThreatLow = 171;
inline constexpr unsigned ThreatMedium = 172;
inline constexpr unsigned ThreatHigh = 173;
inline constexpr unsigned PolicyBasic = 184;
inline constexpr unsigned PolicyDacs = 185;
inline constexpr unsigned PolicyPrinting = 190;
inline constexpr unsigned ComponentFirewall = 192;
inline constexpr unsigned ComponentNetworkAuthentication = 193;
inline constexpr unsigned ComponentIntrusionPrevention = 196;
inline constexpr unsigned PolicyDeviceControl = 197;
inline constexpr unsigned ArchiveAlertLog = 198;
inline constexpr unsigned LogCategoryServer = 199;
inline constexpr unsigned LogCategoryStation = 200;
inline constexpr unsigned LogCategoryAlerts = 201;
inline constexpr unsigned ArchiveServerLog = 219;
inline constexpr unsigned EventTypeInformation = 244;
inline constexpr unsigned EventTypeError = 245;
inline constexpr unsigned EventTypeWarning = 246;
inline constexpr unsigned EventTypeAuditSuccess = 247;
inline constexpr unsigned EventTypeAuditFailure = 248;
inline constexpr unsigned ComponentCommandActivate = 258;
inline constexpr unsigned ComponentCommandDeactivate = 259;
inline constexpr unsigned ComponentCommandQuarantineList = 260;
inline constexpr unsigned ComponentCommandScanStart = 261;
inline constexpr unsigned ComponentCommandScanCancel = 262;
inline constexpr unsigned ComponentCommandBasesUpdate = 263;
inline constexpr unsigned ComponentCommandQuarantineDelete = 264;
inline constexpr unsigned ComponentCommandQuarantineRestore = 265;
inline constexpr unsigned ComponentCommandForceUnblock = 266;
inline constexpr unsigned ComponentCommandBuildSes = 267;
inline constexpr unsigned ComponentCommandGetSes = 268;
inline constexpr unsigned ComponentCommandRefreshConfiguration = 269;
inline constexpr unsigned ComponentCommandChangeCryptoKeys = 317;
inline constexpr unsigned ComponentCommandGetRecoveryFile = 318;
inline constexpr unsigned ComponentUpdates = 276;
inline constexpr unsigned PolicyAccessControl = 277;
inline constexpr unsigned ComponentAntivirus = 285;
inline constexpr unsigned ComponentDiskEncryption = 298;

// Event-log queries: a category the server serves no log of; the request
// file that could not be saved; a rule's field the query's schema lacks.
inline constexpr unsigned EventLogCategoryUnknown = 35;
inline constexpr unsigned EventLogRequestNotSaved = 36;
// A field that an alert file's or a query's data schema does not have.
inline constexpr unsigned DataSchemaFieldMissing = 126;
// The words of a query as a sentence: connectors, the ranges after values,
// the period forms, the spans up to now (period kinds 0 to 5), the text
// patterns, the options and the empty-value mark.
inline constexpr unsigned QueryAnd = 221;
inline constexpr unsigned QueryOr = 222;
inline constexpr unsigned QueryRangesFollow = 223;
inline constexpr unsigned QueryBetween = 224;
inline constexpr unsigned QueryBetweenAnd = 225;
inline constexpr unsigned QueryFrom = 226;
inline constexpr unsigned QueryUpTo = 227;
inline constexpr unsigned QuerySpanFirst = 228; // to 233
inline constexpr unsigned QueryStartsWith = 235;
inline constexpr unsigned QueryEndsWith = 236;
inline constexpr unsigned QueryContains = 237;
inline constexpr unsigned QueryNegated = 238;
inline constexpr unsigned QueryAllRecords = 239;
inline constexpr unsigned QueryOldestFirst = 241;
inline constexpr unsigned QueryNewestFirst = 242;
inline constexpr unsigned QueryEmptyValue = 243;
inline constexpr unsigned QueryRecords = 256;
inline constexpr unsigned QueryOrder = 257;

// Why a session could not be opened: the agent or child server belongs to
// another server, or is marked corrupted; the console's version is not one
// this server serves; the caller is not the federation gateway's user.
inline constexpr unsigned AgentOfAnotherServer = 118;
inline constexpr unsigned AgentCorrupted = 205;
inline constexpr unsigned ServerOfAnotherServer = 122;
inline constexpr unsigned ServerCorrupted = 204;
inline constexpr unsigned ConsoleVersionNotSupported = 218;
inline constexpr unsigned GatewayUserMismatch = 294;

// The alert intake and the alert mail (the string table).
inline constexpr unsigned UaMailNoCachedLog = 130;
inline constexpr unsigned UaMailComputerLabel = 131;
inline constexpr unsigned UaMailServerLabel = 17;
inline constexpr unsigned UaMailHeading = 132;
inline constexpr unsigned UaMailTimeColumn = 133;
inline constexpr unsigned UaMailEventIdColumn = 44;
inline constexpr unsigned UaMailDescriptionColumn = 134;
inline constexpr unsigned UaMailSourceColumn = 135;
inline constexpr unsigned UaMailCount = 136;
inline constexpr unsigned UaMailMoreInAttachment = 137;

// Event-log archives: the user and the description of the scheduled archive
// (the user is the server's own label), the busy answer while another archive
// job runs, and a restore request that names no plain archive or no types.
inline constexpr unsigned ArchiveScheduleUser = UaMailServerLabel;
inline constexpr unsigned ArchiveScheduleDescription = 18;
inline constexpr unsigned ArchiveServerBusy = 19;
inline constexpr unsigned RestoreArchiveNotNamed = 21;
inline constexpr unsigned RestoreArchiveNoLogTypes = 22;
// A server-properties request whose body is not XML.
inline constexpr unsigned ServerPropertiesBodyNotValid = 66;
// The operation an activity names when a standard exception (not one of the
// framework's) ends its request.
inline constexpr unsigned RequestOperationFailed = 88;

// The operation named by a failed federation synchronisation (the string table).
inline constexpr unsigned FederationSyncOperation = 292;
// Gateway commands: no gateway has the id (insert: the id); the gateway
// belongs to another server.
inline constexpr unsigned GatewayNotFound = 291;
inline constexpr unsigned GatewayNotOwned = 295;

// The software repository: the display texts of an installation package
// and a patch, of an add and a remove; the operation names of a repository
// list request that does not parse, of a bad value (printf format with the
// attribute's name) and of a list that cannot be saved; an add without
// references.
inline constexpr unsigned SoftwareKindInstall = 1;
inline constexpr unsigned SoftwareKindPatch = 2;
inline constexpr unsigned RepositoryActionAdd = 3;
inline constexpr unsigned RepositoryActionRemove = 4;
inline constexpr unsigned RepositoryRequestNotValid = 115;
inline constexpr unsigned RepositoryValueNotValid = 116;
inline constexpr unsigned RepositoryListNotSaved = 117;
inline constexpr unsigned RepositoryReferencesMissing = 290;
// A stored passport's file is missing.
inline constexpr unsigned PassportFileMissing = 286;
// A trace activity's format: it ends inside a conversion; a conversion it
// does not take.
inline constexpr unsigned TraceFormatIncomplete = 124;
inline constexpr unsigned TraceFormatConversion = 125;
// An agent's install-type command: its document does not parse; the display
// names of the commands "install", "update", "uninstall", "installPatch",
// "uninstallAllPatches" and "repair".
inline constexpr unsigned CommandDocumentNotValid = 29;
inline constexpr unsigned CommandInstall = 30;
inline constexpr unsigned CommandUpdate = 31;
inline constexpr unsigned CommandUninstall = 32;
inline constexpr unsigned CommandInstallPatch = 33;
inline constexpr unsigned CommandUninstallAllPatches = 34;
inline constexpr unsigned CommandRepair = 284;

// Service commands and token challenges: a recovery key's kind or
// subsystem of no known name (insert: the text); a service command from a
// session that is not an agent's own; a question about an agent from an
// agent's session; a token challenge from a caller without a session.
inline constexpr unsigned RecoveryKeyTypeUnknown = 305;
inline constexpr unsigned RecoveryKeySubsystemUnknown = 306;
inline constexpr unsigned ServiceCommandNotFromAgent = 326;
inline constexpr unsigned AgentSessionRefused = 327;
inline constexpr unsigned TokenChallengeWithoutSession = 328;
// Recovery-key queries: a filter value the request does not take (inserts:
// the attribute's name, the value); the kinds of keys asked for (computers,
// removable drives, both) and the computer keys of earlier agents; the scope
// (listed keys, the agents below this server, all keys); the drive
// encryption subsystem (full-disk encryption is ComponentDiskEncryption); the
// key file that could not be saved.
inline constexpr unsigned RecoveryKeyFilterValue = 304;
inline constexpr unsigned RecoveryKeyKindComputer = UaMailComputerLabel;
inline constexpr unsigned RecoveryKeyKindRemovable = 308;
inline constexpr unsigned RecoveryKeyKindEarlierComputer = 309;
inline constexpr unsigned RecoveryKeyKindsBoth = 310;
inline constexpr unsigned RecoveryKeyScopeList = 311;
inline constexpr unsigned RecoveryKeyScopeSelf = 312;
inline constexpr unsigned RecoveryKeyScopeAll = 313;
inline constexpr unsigned RecoveryKeySubsystemDrives = 307;
inline constexpr unsigned RecoveryKeyFileNotSaved = 329;
// A console's key changes: an attribute value the element does not take
// (inserts: the attribute, the value); an element or action the request
// does not have (insert: the element); a new key without the domain key
// password; a password that does not open the active key; a key id that is
// taken (insert: the id); a signature of the key chain that does not hold;
// a key added elsewhere than on the schema master (insert: its name); a
// key id the store does not hold (insert: the id).
inline constexpr unsigned CryptoKeyAttributeValueUnknown = 314;
inline constexpr unsigned CryptoKeyElementUnknown = 315;
inline constexpr unsigned CryptoKeyPasswordMissing = 302;
inline constexpr unsigned CryptoKeyPasswordWrong = 316;
inline constexpr unsigned CryptoKeyIdTaken = 300;
inline constexpr unsigned CryptoKeySignatureInvalid = 303;
inline constexpr unsigned CryptoKeyNotSchemaMaster = 319;
inline constexpr unsigned CryptoKeyNotFound = 3412;
// The security domain has no active crypto key (the string table's text; the
// message table holds the same text under the same number).
inline constexpr unsigned NoActiveCryptoKeyText = 301;
// The server's log templates and the security-domain listing: the firewall
// product's templates could not be saved; the listing could not be saved;
// the request's message id cannot name a file.
inline constexpr unsigned LogTemplatesSaveFailed = 83;
inline constexpr unsigned SecurityDomainInfoSaveFailed = 85;
inline constexpr unsigned MessageIdNotFileName = 86;
// An install task's item failed: the operation an error of the agent's
// installer, or an unexpected one, is named by; a task that holds no item for
// the sending agent.
inline constexpr unsigned InstallOperationFailed = 46;
inline constexpr unsigned InstallItemNotFound = 3411;
// A request's instance ended without answering (printf format: command).
inline constexpr unsigned CommandNotAnswered = 3420;
// An install command: an installPatch without patches; the agent is gone
// (or, for an uninstall, its session closed before the item ended); the
// agent is not registered directly under this server.
inline constexpr unsigned InstallPatchesMissing = 47;
inline constexpr unsigned InstallAgentGone = 48;
inline constexpr unsigned InstallAgentNotSubordinate = 279;
// The agent's answer: not exactly one send record; an answer neither
// "completed" nor "postponed".
inline constexpr unsigned InstallResultsNotOne = 49;
inline constexpr unsigned InstallAnswerUnknown = 51;
// A remote installation: the computer's installation could not be opened
// (with the computer's name) and the operation named then; the installer's
// failure, one line per record of an error or a warning, then its own error
// text.
inline constexpr unsigned RemoteInstallNotOpened = 3441;
inline constexpr unsigned RemoteInstallOpenOperation = 3442;
inline constexpr unsigned RemoteInstallRecordError = 3443;
inline constexpr unsigned RemoteInstallRecordWarning = 3444;
inline constexpr unsigned RemoteInstallErrorText = 3445;

// The library's message-table text of the number, without inserts.
std::wstring MessageText(unsigned id);

// Tasks: the task list file could not be written; the attachment of a
// change is not XML; an account of "user@domain" lacks the domain's dot;
// an added task has no items; the reason a console's cancel gives (the
// user follows in brackets); the display texts of the install category and
// of the four changes; a change that failed outside the framework's errors.
inline constexpr unsigned TaskListNotSaved = 105;
inline constexpr unsigned TaskAttachmentNotValid = 106;
inline constexpr unsigned TaskAccountDomainMissing = 107;
inline constexpr unsigned TaskWithoutItems = 108;
inline constexpr unsigned TaskCancelReason = 109;
inline constexpr unsigned TaskCategoryInstall = 110;
inline constexpr unsigned TaskActionAdd = 111;
inline constexpr unsigned TaskActionRemove = 112;
inline constexpr unsigned TaskActionCancel = 113;
inline constexpr unsigned TaskActionCancelItems = 114;

} // namespace VelixServer::msg
