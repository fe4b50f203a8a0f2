// The client registry: three selects joined in memory, and one procedure
// call per change.

#include "client.h"

#include <algorithm>
#include <utility>

#include "dorvel/message_ids.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "qe/messages.h"

namespace Dorvel {

namespace {

// kClientIn is for the long text fields that are bound rather than added, kClientInOut for the id
// that AddClient reads back.
constexpr ULONG kClientIn = 1;
constexpr ULONG kClientInOut = 3;

// The name an empty block name is stored under.
_bstr_t const kEmptyBlockName(L"#EMPTY#");

_bstr_t ClientText(std::wstring const& s) { return _bstr_t(std::wstring_view(s)); }
// Turns a null string into an empty one, so that the callers of the registry do not have to tell
// the two apart. A text that is present passes unchanged.
_bstr_t OrEmpty(_bstr_t value) { return !value ? _bstr_t(L"") : value; }

// Makes a new command for each call. The registry keeps no statement between calls, so its methods
// do not depend on one another.
SmartPtr<dbc::CDbCommand> ClientCommand(CDBConnection* connection, wchar_t const* text)
{
    return SmartPtr<dbc::CDbCommand>(connection->GetDbConnection()->CreateCommand(_bstr_t(text)));
}

// The client of an id in the vector sorted by id; null when none.
IClient::CClientInfo* Find(std::vector<IClient::CClientInfo>& clients, ULONG id)
{
    // Needs the vector sorted by client id. The search compares in both directions, element with
    // id and id with element, which is why the lambda is generic and looks at the type of its
    // first argument. Among ids 3, 7 and 9, a search for 7 gives the range of that one element,
    // and a search for 5 an empty range.
    auto const range = std::equal_range(clients.begin(), clients.end(), id, [](auto const& a, auto const& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, ULONG>)
            return a < b.m_clientId;
        else
            return a.m_clientId < b;
    });
    // The pointer leads into the caller's vector, so it holds only as long as that vector is
    // neither extended nor sorted again.
    return range.first == range.second ? nullptr : &*range.first;
}

// The texts are matched to the members of TClientTexts by position alone, so a new text must be
// put in the same place here, in the struct and in kOracle. Within a text, the question marks take
// their values in the order in which the methods add or bind them.
TClientTexts const kMSSQL = {
    L"select clientid, clientclass, clienttype, msid, mname, version, lastactivity, patchinfo from client where "
    L"clientclass = ? and clienttype = ?",
    L"select ss.client_id, ss.name, ss.type_id, ss.version, ss.state, sb.block_name, sb.block_type, sb.block_data  "
    L"from client cl inner join subsystem ss on cl.clientid = ss.client_id  left join subsystemblock sb on "
    L"ss.client_id = sb.client_id and ss.name = sb.subsystem_name  where clientclass = ? and clienttype = ?",
    L"select p.client_id, p.policy_type, p.policy_data  from client cl inner join policy p on cl.clientid = "
    L"p.client_id  where clientclass = ? and clienttype = ?",
    L"select clientid from client where clientclass = ? and clienttype = ? and msid = upper(?)",
    L"{ call pi_client( ?, ?, ?, ?, ?, ? ) }",
    L"{ call pd_client(?, ?, ?) }",
    L"{ call pu_clientversion( ?, ?, ?, ? ) }",
    L"{ call pu_clientactivity( ?, ?, ?, ? ) }",
    L"{ call pi_clientpolicy( ?, ?, ? ) }",
    L"{ call pd_clientpolicy( ?, ? ) }",
    L"{ call pd_all_clientpolicies( ? ) }",
    L"{ call pu_clientpatchinfo( ?, ?, ?, ?) }",
    L"{ call pd_all_subsystems(?) }",
    L"{ call pd_subsystem(?, ?) }",
    L"{ call pd_subsystem_block(?, ?, ?, ?) }",
    L"{ call pi_subsystem(?, ?, ?, ?) }",
    L"{ call pi_vt_subsystem(?, ?, ?) }",
    L"{ call pi_subsystem_block(?, ?, ?, ?, ?) }",
    L"select clientid, clientclass, clienttype, msid, mname from client order by clientid",
};

// The same list for Oracle. Each select must give the same columns in the same order as its MSSQL
// twin, and each procedure take the same parameters, because one set of methods in CClientBase
// serves both.
TClientTexts const kOracle = {
    L"select clientid, clientclass, clienttype, msid, mname, version, lastactivity, patchinfo from client where "
    L"clientclass = :1 and clienttype = :2",
    L"select ss.client_id, ss.name, ss.type_id, ss.version, ss.state, sb.block_name, sb.block_type, sb.block_data  "
    L"from client cl inner join subsystem ss on cl.clientid = ss.client_id  left join subsystemblock sb on "
    L"ss.client_id = sb.client_id and ss.name = sb.subsystem_name  where clientclass = :1 and clienttype = :2",
    L"select p.client_id, p.policy_type, p.policy_data  from client cl inner join policy p on cl.clientid = "
    L"p.client_id  where clientclass = :1 and clienttype = :2",
    L"select clientid from client where clientclass = :1 and clienttype = :2 and msid = upper(:3)",
    L"begin pi_client(:1, :2, :3, :4, :5, :6); end;",
    L"begin pd_client(:1, :2, :3); end;",
    L"begin pu_clientversion(:1, :2, :3, :4); end;",
    L"begin pu_clientactivity(:1, :2, :3, :4); end;",
    L"begin pi_clientpolicy( :1, :2, :3 ); end;",
    L"begin pd_clientpolicy( :1, :2 ); end;",
    L"begin pd_all_clientpolicies( :1 ); end;",
    L"begin pu_clientpatchinfo(:1, :2, :3, :4); end;",
    L"begin pd_all_subsystems(:1); end;",
    L"begin pd_subsystem(:1, :2); end;",
    L"begin pd_subsystem_block(:1, :2, :3, :4); end;",
    L"begin pi_subsystem(:1, :2, :3, :4); end;",
    L"begin pi_vt_subsystem(:1, :2, :3); end;",
    L"begin pi_subsystem_block(:1, :2, :3, :4, :5); end;",
    L"select clientid, clientclass, clienttype, msid, mname from client order by clientid",
};

} // namespace

// Joins the method name into the two texts by putting string literals side by side, so the
// argument has to be a literal. It is written directly after a try block.
#define DORVEL_CLIENT_RULE(worker) \
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CClientBase::" worker "] ", "Dorvel::CClientBase::" worker)

CClientBase::CClientBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

// Runs one select, or three with details. The clients are read first, then the subsystems and
// policies of the same class and type are read separately and hung onto the clients by id.
std::vector<IClient::CClientInfo> CClientBase::GetClients(std::wstring const& clientClass,
                                                          std::wstring const& clientType, bool withDetails)
{
    try {
        std::vector<CClientInfo> clients;
        {
            // The fields are declared before the command, so the command that is bound to them is
            // destroyed first. The inner block ends the whole read before the selects for the
            // details begin.
            dbc::CDbFieldInteger<0> id;
            dbc::CDbFieldString<0> cclass, ctype, msid, mname;
            dbc::CDbFieldString<1> version;
            dbc::CDbFieldDateTime<1> lastActivity;
            dbc::CDbFieldText<1> patchInfo;
            SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().clients);
            command->AddParameter(ClientText(clientClass));
            command->AddParameter(ClientText(clientType));
            _bstr_t const none;
            // The binds follow the column order of the select: id, class, type, msid, mname,
            // version, last activity, patch info. Changing one side means changing the other, in
            // both dialects.
            command->BindColumn(id, none);
            command->BindColumn(cclass, none);
            command->BindColumn(ctype, none);
            command->BindColumn(msid, none);
            command->BindColumn(mname, none);
            command->BindColumn(version, none);
            command->BindColumn(lastActivity, none);
            command->BindColumn(patchInfo, none);
            command->Execute();
            while (command->Fetch()) {
                CClientInfo info;
                info.m_clientId = static_cast<ULONG>(id.GetValue());
                info.m_clientClass = cclass.GetValue();
                info.m_clientType = ctype.GetValue();
                info.m_msid = msid.GetValue();
                info.m_mname = mname.GetValue();
                // Version and last activity may be null in the table. They are then not assigned,
                // and the info keeps the values it was created with.
                if (!version.IsNull())
                    info.m_version = version.GetValue();
                if (!lastActivity.IsNull())
                    info.m_lastActivity = lastActivity.GetValue();
                // Here null and empty come out alike, as an empty text.
                info.m_patchInfo = OrEmpty(patchInfo.GetValue());
                clients.push_back(std::move(info));
            }
            command->Close();
        }
        if (withDetails) {
            // The select has no order of its own, and Find does a binary search by id. Without
            // this sort the rows of the details could miss their client. Without details the
            // clients stay in the order in which the server gave them.
            std::sort(clients.begin(), clients.end(),
                      [](CClientInfo const& a, CClientInfo const& b) { return a.m_clientId < b.m_clientId; });
            // From here on the vector must keep its order, since both calls look up clients in it.
            // They only fill the existing clients and add none.
            GetSubsystems(Texts().subsystems, clientClass, clientType, clients);
            GetPolicies(Texts().policies, clientClass, clientType, clients);
        }
        return clients;
    }
    DORVEL_CLIENT_RULE("GetClients")
}

// Lists the clients of all classes and types in one select, ordered by id. Only the id, class,
// type, msid and mname are filled in, so the result cannot stand in for that of GetClients.
std::vector<IClient::CClientInfo> CClientBase::GetAllClients()
{
    try {
        std::vector<CClientInfo> clients;
        dbc::CDbFieldInteger<0> id;
        // Unlike in GetClients, these four are read as nullable, so that one incomplete row does
        // not get in the way of the list.
        dbc::CDbFieldString<1> cclass, ctype, msid, mname;
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().allClients);
        _bstr_t const none;
        command->BindColumn(id, none);
        command->BindColumn(cclass, none);
        command->BindColumn(ctype, none);
        command->BindColumn(msid, none);
        command->BindColumn(mname, none);
        command->Execute();
        while (command->Fetch()) {
            CClientInfo info;
            info.m_clientId = static_cast<ULONG>(id.GetValue());
            // The value is only asked for when the column is not null. A null column becomes an
            // empty text, here and in the three lines below.
            info.m_clientClass = OrEmpty(cclass.IsNull() ? _bstr_t() : cclass.GetValue());
            info.m_clientType = OrEmpty(ctype.IsNull() ? _bstr_t() : ctype.GetValue());
            info.m_msid = OrEmpty(msid.IsNull() ? _bstr_t() : msid.GetValue());
            info.m_mname = OrEmpty(mname.IsNull() ? _bstr_t() : mname.GetValue());
            clients.push_back(std::move(info));
        }
        command->Close();
        return clients;
    }
    DORVEL_CLIENT_RULE("GetAllClients")
}

// The select joins the blocks to their subsystems, so a subsystem with three blocks comes as three
// rows that repeat its name, version and state. The first row makes the subsystem and all three
// add a block. A subsystem without blocks still comes as one row, with the block columns null.
void CClientBase::GetSubsystems(wchar_t const* text, std::wstring const& clientClass, std::wstring const& clientType,
                                std::vector<CClientInfo>& clients)
{
    try {
        dbc::CDbFieldInteger<0> id;
        dbc::CDbFieldString<0> name;
        dbc::CDbFieldInteger<0> typeId;
        dbc::CDbFieldString<1> version, state, blockName;
        dbc::CDbFieldInteger<1> blockType;
        dbc::CDbFieldText<1> blockData;
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), text);
        command->AddParameter(ClientText(clientClass));
        command->AddParameter(ClientText(clientType));
        _bstr_t const none;
        command->BindColumn(id, none);
        command->BindColumn(name, none);
        command->BindColumn(typeId, none);
        command->BindColumn(version, none);
        command->BindColumn(state, none);
        command->BindColumn(blockName, none);
        command->BindColumn(blockType, none);
        command->BindColumn(blockData, none);
        command->Execute();
        while (command->Fetch()) {
            CClientInfo* client = Find(clients, static_cast<ULONG>(id.GetValue()));
            if (client == nullptr)
                continue; // a client added after the clients were read
            _bstr_t const subsystemName = name.GetValue();
            // One search serves both purposes: it finds the subsystem if an earlier row made it,
            // or else the place to insert it. The rows of a subsystem therefore need not stand
            // together.
            auto it = client->m_subsystems.lower_bound(subsystemName);
            if (it == client->m_subsystems.end() || it->first != subsystemName) {
                // State is passed before version, the reverse of the column order. Both are
                // strings, so the compiler would not notice a swap.
                SmartPtr<CSubsystemInfo> info(new CSubsystemInfo(subsystemName, typeId.GetValue(),
                                                                 OrEmpty(state.GetValue()),
                                                                 OrEmpty(version.GetValue())));
                it = client->m_subsystems.emplace_hint(it, subsystemName, info);
            }
            // Nulls here come from the left join and mean that the subsystem has no block. It has
            // been entered by now and stays in the result.
            if (blockName.IsNull() || blockType.IsNull())
                continue;
            _bstr_t block = blockName.GetValue();
            // Undoes what UpdateSubsystemBlock does when it stores a block without a name, so the
            // caller sees the empty name again.
            if (block == kEmptyBlockName)
                block = _bstr_t(L"");
            _bstr_t const data = OrEmpty(blockData.GetValue());
            CSubsystemInfo& subsystem = *it->second;
            // The type decides where the data goes: 1 and 2 are the two block lists, the same
            // numbers that the update and delete methods pass. Type 0 is no block but the state
            // itself.
            switch (int const type = blockType.GetValue()) {
            case 0:
                // Replaces the state taken from the subsystem's own column when the entry was
                // made. The block name plays no part for this type.
                subsystem.m_state = data;
                break;
            case 1:
                subsystem.m_blocks1.emplace_back(block, data);
                break;
            case 2:
                subsystem.m_blocks2.emplace_back(block, data);
                break;
            default:
                // An unknown type ends the whole read instead of being skipped, so the caller of
                // GetClients gets an exception and no list.
                qe::Guard::ThrowArgumentException(L"SUBSYSTEMBLOCK.BLOCK_TYPE",
                                                  FormatResourceString(msg::InvalidBlockType, type),
                                                  QE_THROW_PLACE("Dorvel::CClientBase::GetSubsystems"));
            }
        }
        command->Close();
    }
    DORVEL_CLIENT_RULE("GetSubsystems")
}

// Needs the clients sorted by id, as GetSubsystems does. Policies are appended row by row, so they
// stand in the order in which the server gives them and a repeated type is not merged.
void CClientBase::GetPolicies(wchar_t const* text, std::wstring const& clientClass, std::wstring const& clientType,
                              std::vector<CClientInfo>& clients)
{
    try {
        dbc::CDbFieldInteger<0> id;
        dbc::CDbFieldString<0> type;
        dbc::CDbFieldText<1> data;
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), text);
        command->AddParameter(ClientText(clientClass));
        command->AddParameter(ClientText(clientType));
        _bstr_t const none;
        command->BindColumn(id, none);
        command->BindColumn(type, none);
        command->BindColumn(data, none);
        command->Execute();
        while (command->Fetch()) {
            // A policy whose client is not in the vector is passed over, as it can belong to a
            // client that was added after the first select.
            if (CClientInfo* client = Find(clients, static_cast<ULONG>(id.GetValue())))
                client->m_policies.emplace_back(type.GetValue(), OrEmpty(data.GetValue()));
        }
        command->Close();
    }
    DORVEL_CLIENT_RULE("GetPolicies")
}

// The statement puts the given msid in upper case but leaves the stored one as it is. A caller may
// thus ask for "pc01" and find the client stored as "PC01".
ULONG CClientBase::GetClientId(std::wstring const& clientClass, std::wstring const& clientType,
                               std::wstring const& msid)
{
    try {
        dbc::CDbFieldInteger<0> id;
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().clientId);
        command->AddParameter(ClientText(clientClass));
        command->AddParameter(ClientText(clientType));
        command->AddParameter(ClientText(msid));
        command->BindColumn(id, _bstr_t());
        command->Execute();
        // No row means that the client is not registered, which is reported as an exception and
        // not as an id of 0. The argument is named by its three parts, as in "class-type-msid".
        if (!command->Fetch())
            qe::Guard::ThrowArgumentException(clientClass + L"-" + clientType + L"-" + msid,
                                              LoadResourceString(msg::ClientNotRegistered),
                                              QE_THROW_PLACE("Dorvel::CClientBase::GetClientId"));
        return static_cast<ULONG>(id.GetValue());
    }
    DORVEL_CLIENT_RULE("GetClientId")
}

// The id goes in as 0 and comes back from the procedure through the same field, so it must be read
// only after Execute. Whether an existing name is replaced is left to the procedure, which gets
// updateName as its last parameter.
ULONG CClientBase::AddClient(std::wstring const& clientClass, std::wstring const& clientType, std::wstring const& msid,
                             std::wstring const& mname, bool updateName)
{
    try {
        dbc::CDbFieldInteger<0> id(0);
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().addClient);
        // Bound first because the id is the first parameter of pi_client in both dialects. The
        // five adds after it follow the procedure's order.
        command->BindParameter(id, kClientInOut);
        command->AddParameter(ClientText(clientClass));
        command->AddParameter(ClientText(clientType));
        command->AddParameter(ClientText(msid));
        command->AddParameter(ClientText(mname));
        command->AddParameter(updateName);
        command->Execute();
        return static_cast<ULONG>(id.GetValue());
    }
    DORVEL_CLIENT_RULE("AddClient")
}

// The calls that name a client by class, type and msid, with one more value.
#define DORVEL_CLIENT_CALL(worker, textName, ...)                                          \
    try {                                                                                  \
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().textName); \
        command->AddParameter(ClientText(clientClass));                                    \
        command->AddParameter(ClientText(clientType));                                     \
        command->AddParameter(ClientText(msid));                                           \
        __VA_ARGS__                                                                        \
        command->Execute();                                                                \
    }                                                                                      \
    DORVEL_CLIENT_RULE(worker)

void CClientBase::DeleteClient(std::wstring const& clientClass, std::wstring const& clientType,
                               std::wstring const& msid)
{
    // The comma before the closing bracket passes an empty extra argument, so the call is made
    // with just the class, type and msid.
    DORVEL_CLIENT_CALL("DeleteClient", deleteClient, )
}

void CClientBase::UpdateVersion(std::wstring const& clientClass, std::wstring const& clientType,
                                std::wstring const& msid, std::wstring const& version)
{
    // The extra statement runs inside the macro after the three naming parameters, which makes the
    // version the fourth. It can use the command that the macro declares.
    DORVEL_CLIENT_CALL("UpdateVersion", updateVersion, command->AddParameter(ClientText(version));)
}

void CClientBase::UpdateLastActivity(std::wstring const& clientClass, std::wstring const& clientType,
                                     std::wstring const& msid, _time_t lastActivity)
{
    // The time is added as a time value and not as text, so no format has to be agreed on here.
    DORVEL_CLIENT_CALL("UpdateLastActivity", updateLastActivity, command->AddParameter(lastActivity);)
}

void CClientBase::UpdatePatchInfo(std::wstring const& clientClass, std::wstring const& clientType,
                                  std::wstring const& msid, std::wstring const& patchInfo)
{
    // Declared ahead of the macro, and so before the command, because the command is bound to this
    // field and must not outlive it. The patch info is sent as a text field, the kind that
    // GetClients reads it with.
    dbc::CDbFieldText<1> text(ClientText(patchInfo));
    DORVEL_CLIENT_CALL("UpdatePatchInfo", updatePatchInfo, command->BindParameter(text, kClientIn);)
}

#undef DORVEL_CLIENT_CALL

// One call for both a new and a changed policy: the registry does not look first whether the type
// is there. The data is bound as a text field, declared before the command so that it outlives it.
void CClientBase::UpdatePolicy(ULONG clientId, std::wstring const& policyType, std::wstring const& policyData)
{
    try {
        dbc::CDbFieldText<1> data(ClientText(policyData));
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().updatePolicy);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(policyType));
        command->BindParameter(data, kClientIn);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("UpdatePolicy")
}

// Nothing is read back from the procedure, so the method does not tell whether there was such a
// policy.
void CClientBase::DeletePolicy(ULONG clientId, std::wstring const& policyType)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().deletePolicy);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(policyType));
        command->Execute();
    }
    DORVEL_CLIENT_RULE("DeletePolicy")
}

// Takes only the client id and affects the policies alone. The subsystems have their own call,
// DeleteAllSubsystems.
void CClientBase::DeleteAllPolicies(ULONG clientId)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().deleteAllPolicies);
        command->AddParameter(clientId);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("DeleteAllPolicies")
}

void CClientBase::DeleteAllSubsystems(ULONG clientId)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().deleteAllSubsystems);
        command->AddParameter(clientId);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("DeleteAllSubsystems")
}

// Names the subsystem by client and name, the same pair under which GetSubsystems files it.
void CClientBase::DeleteSubsystem(ULONG clientId, std::wstring const& subsystem)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().deleteSubsystem);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(subsystem));
        command->Execute();
    }
    DORVEL_CLIENT_RULE("DeleteSubsystem")
}

// Block type 1 is the list that GetSubsystems reads into m_blocks1. The same block name may also
// be used under type 2, so the type has to be part of the call.
void CClientBase::DeleteSubsystemBlock1(ULONG clientId, std::wstring const& subsystem, std::wstring const& block)
{
    DeleteSubsystemBlock(clientId, subsystem, block, 1);
}

void CClientBase::DeleteSubsystemBlock2(ULONG clientId, std::wstring const& subsystem, std::wstring const& block)
{
    DeleteSubsystemBlock(clientId, subsystem, block, 2);
}

// A block is named by client, subsystem, block name and type. The type comes last here and in the
// procedure.
void CClientBase::DeleteSubsystemBlock(ULONG clientId, std::wstring const& subsystem, std::wstring const& block,
                                       int blockType)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().deleteSubsystemBlock);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(subsystem));
        // Passed as given; the procedure reads an empty name as the marker.
        command->AddParameter(ClientText(block));
        command->AddParameter(blockType);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("DeleteSubsystemBlock")
}

// Version goes before state, as in the procedure. Both are plain strings, so a swap at a caller
// would compile and store them the wrong way round.
void CClientBase::UpdateSubsystem(ULONG clientId, std::wstring const& subsystem, std::wstring const& version,
                                  std::wstring const& state)
{
    try {
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().updateSubsystem);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(subsystem));
        command->AddParameter(ClientText(version));
        command->AddParameter(ClientText(state));
        command->Execute();
    }
    DORVEL_CLIENT_RULE("UpdateSubsystem")
}

// Differs from UpdateSubsystem in two ways: no version is given, and the state is bound as a text
// field instead of being added as a string.
void CClientBase::UpdateVtSubsystem(ULONG clientId, std::wstring const& subsystem, std::wstring const& state)
{
    try {
        dbc::CDbFieldText<1> data(ClientText(state));
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().updateVtSubsystem);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(subsystem));
        command->BindParameter(data, kClientIn);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("UpdateVtSubsystem")
}

// Writes to the list that is read back as m_blocks1. UpdateSubsystemBlock2 differs only in the
// type it passes.
void CClientBase::UpdateSubsystemBlock1(ULONG clientId, std::wstring const& subsystem, std::wstring const& block,
                                        std::wstring const& data)
{
    UpdateSubsystemBlock(clientId, subsystem, block, 1, data);
}

void CClientBase::UpdateSubsystemBlock2(ULONG clientId, std::wstring const& subsystem, std::wstring const& block,
                                        std::wstring const& data)
{
    UpdateSubsystemBlock(clientId, subsystem, block, 2, data);
}

// The five values go in the order of the procedure: client, subsystem, block name, type, data. The
// last is bound as a text field and is declared before the command that uses it.
void CClientBase::UpdateSubsystemBlock(ULONG clientId, std::wstring const& subsystem, std::wstring const& block,
                                       int blockType, std::wstring const& data)
{
    try {
        dbc::CDbFieldText<1> dataField(ClientText(data));
        SmartPtr<dbc::CDbCommand> command = ClientCommand(Connection(), Texts().updateSubsystemBlock);
        command->AddParameter(clientId);
        command->AddParameter(ClientText(subsystem));
        // Oracle treats an empty string as null, and GetSubsystems skips rows whose block name is
        // null, so a nameless block would be lost on reading. It is stored as "#EMPTY#" instead
        // and comes back as an empty name.
        command->AddParameter(block.empty() ? kEmptyBlockName : ClientText(block));
        command->AddParameter(blockType);
        command->BindParameter(dataField, kClientIn);
        command->Execute();
    }
    DORVEL_CLIENT_RULE("UpdateSubsystemBlock")
}

#undef DORVEL_CLIENT_RULE

// The only thing that the two classes add here is the choice of statements. The methods of
// CClientBase ask for their text through Texts() on each call, so they hold no dialect of their
// own.
TClientTexts const& CClientMSSQL::Texts() const { return kMSSQL; }
// Returns a reference to a constant that lives as long as the program, so callers can use its
// texts without copying them.
TClientTexts const& CClientOracle::Texts() const { return kOracle; }

} // namespace Dorvel
