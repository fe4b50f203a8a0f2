#include "column_name_maps.h"

namespace Dorvel::sql_genarate_helper {

wchar_t const* CColumnNameMapCore::GetColumnName(std::wstring const& name) const
{
    auto const it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : it->second.c_str();
}

void CColumnNameMapCore::Set(std::wstring const& longName, std::wstring const& shortName, std::wstring const& text)
{
    m_entries[longName] = text;
    if (!shortName.empty())
        m_entries[shortName] = text;
}

} // namespace Dorvel::sql_genarate_helper

namespace Dorvel {

namespace {

using sql_genarate_helper::CColumnNameMapCore;

struct TEntry {
    wchar_t const* longName;
    wchar_t const* shortName;
    wchar_t const* column;
};

// The fields both logs have, by the same column texts.
constexpr TEntry kLogFields[] = {
    {L"AgentName", L"an", L"N'Vantorel'"},
    {L"AgentSID", L"as", L"clientsid"},
    {L"Category", L"c", L"eventcategory"},
    {L"CategoryMessage", L"cm", L"categorymessage"},
    {L"ComputerName", L"cn", L"computername"},
    {L"DomainName", L"dn", L"userdomainname"},
    {L"EventID", L"eid", L"eventid"},
    {L"EventLogName", L"eln", L"logname"},
    {L"EventLogType", L"elt", L"logtype"},
    {L"EventMessage", L"em", L"eventmessage"},
    {L"EventType", L"et", L"eventtype"},
    {L"EventTypeDescription", L"etd", L"typedescription"},
    {L"SourceName", L"sn", L"sourcename"},
    {L"TimeGenerated", L"tg", L"timegenerated"},
    {L"TimeWritten", L"tw", L"timewritten"},
    {L"UserName", L"un", L"username"},
    {L"UserSID", L"us", L"usersid"},
    {L"Data", L"d", L"data"},
    {L"TypeOS", L"os", L"ostype"},
    {L"Order", L"o", L"orderrecord"},
    {L"ThreatLevel", L"tl", L"threatlevel"},
};

CColumnNameMapCore LogFields()
{
    CColumnNameMapCore map;
    for (TEntry const& e : kLogFields)
        map.Set(e.longName, e.shortName, e.column);
    return map;
}

// The archive reader on Oracle reads the parameters from their table, so the
// column text never reaches its select.
std::wstring ParametersColumn(EServerDialect dialect, bool archive, wchar_t const* function, wchar_t const* key)
{
    if (dialect == EServerDialect::MSSQL)
        return std::wstring(L"dbo.") + function + L"(" + key + L")";
    if (archive)
        return L"dummy";
    return std::wstring(function) + L"(" + key + L")";
}

} // namespace

CColumnNameMapCore EventLogColumnMap(EServerDialect dialect, bool archive)
{
    CColumnNameMapCore map = LogFields();
    map.Set(L"Parameters", L"ps", ParametersColumn(dialect, archive, L"get_ps", L"eventlogrecid"));
    if (!archive)
        map.Set(L"LastRecordProperty", L"", L"timegenerated desc");
    return map;
}

CColumnNameMapCore UaLogColumnMap(EServerDialect dialect, bool archive)
{
    CColumnNameMapCore map = LogFields();
    map.Set(L"UAID", L"", L"uataskid");
    map.Set(L"ID", L"id", L"uaid");
    map.Set(L"ConfirmUAEvents", L"ce", L"time, confirmationusername, note");
    map.Set(L"Parameters", L"ps", ParametersColumn(dialect, archive, L"get_uaps", L"uaid"));
    if (!archive) {
        map.Set(L"ConfirmedUaEvents", L"", L"uaconfirmationid is not null");
        map.Set(L"NotConfirmedUaEvents", L"", L"uaconfirmationid is null");
        map.Set(L"LastRecordProperty", L"", L"timegenerated desc");
    }
    return map;
}

CColumnNameMapCore ServerLogColumnMap()
{
    static wchar_t const* const entries[][2] = {
        {L"cc", L"clientclass"}, {L"ct", L"clienttype"},  {L"cn", L"mname"},      {L"cs", L"msid"},
        {L"un", L"uname"},       {L"us", L"usid"},        {L"sd", L"datestart"},  {L"ed", L"dateend"},
        {L"ec", L"exitcode"},    {L"sg", L"sessionguid"}, {L"ac", L"actioncode"}, {L"tc", L"templatecode"},
        {L"at", L"actiontime"},  {L"rc", L"resultcode"},
    };
    CColumnNameMapCore map;
    for (auto const& entry : entries)
        map.Set(entry[0], L"", entry[1]);
    return map;
}

CColumnNameMapCore StatisticsColumnMap()
{
    CColumnNameMapCore map;
    map.Set(L"OrderParam", L"op", L"orderparam");
    map.Set(L"ConfirmedUaEvents", L"", L"UACONFIRMATIONID is not null");
    map.Set(L"NotConfirmedUaEvents", L"", L"UACONFIRMATIONID is null");
    return map;
}

CParamNameMap::CParamNameMap()
{
    static constexpr wchar_t const* kFields[][2] = {
        {L"TimeGenerated", L"tg"}, {L"TimeWritten", L"tw"},     {L"EventID", L"eid"},
        {L"EventMessage", L"em"},  {L"EventType", L"et"},       {L"EventTypeDescription", L"etd"},
        {L"Category", L"c"},       {L"CategoryMessage", L"cm"}, {L"SourceName", L"sn"},
        {L"ComputerName", L"cn"},  {L"UserSID", L"us"},         {L"UserName", L"un"},
        {L"DomainName", L"dn"},    {L"Data", L"d"},             {L"TypeOS", L"os"},
        {L"Order", L"o"},          {L"Parameters", L"ps"},      {L"ThreatLevel", L"tl"},
    };
    std::int32_t index = 0;
    for (auto const& names : kFields) {
        m_entries[names[0]] = index;
        m_entries[names[1]] = index;
        ++index;
    }
}

std::int32_t CParamNameMap::GetParamIndex(std::wstring const& name) const
{
    auto const it = m_entries.find(name);
    return it == m_entries.end() ? -1 : it->second;
}

} // namespace Dorvel
