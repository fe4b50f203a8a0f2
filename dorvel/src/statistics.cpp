// The dashboard statistics: counts and the seven enumerators.

#include "statistics.h"

#include <limits>
#include <string>
#include <utility>

#include "column_name_maps.h"
#include "dorvel/message_ids.h"
#include "dorvel/request_translation.h"
#include "ko/strings.h"
#include "lost_connection.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace Dorvel {

namespace {

using TParamList = std::vector<SmartPtr<sql_genarate_helper::IParamValue>>;

// Answers counting questions about alert records by building SQL text from fixed pieces, putting
// the request's translated condition between them and binding the values in the order of the
// question marks. A Get method checks its arguments and then creates an enumerator, whose
// constructor already builds, binds and executes the statement. The caller then alternates
// MoveNext, which fetches a row into the bound fields, with GetCurrent, which copies those fields
// into a result value. The two plain counts take a shorter path that fetches a single value and
// keeps no command afterwards.
constexpr std::uint32_t kIntMax = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// The fields of a request. The client columns are read through functions of
// the schema, since no statement has the client table beside the alert
// records where the condition stands; the order parameter exists only where
// the parameter values are joined (withParameters), elsewhere a rule on it is
// left out like one on any name the map lacks. A qualifier names the alert
// records where another table of the statement has columns of the same name.
class CStatisticsColumnNameMap : public sql_genarate_helper::CColumnNameMapCore {
public:
    // The qualifier q goes between the third and fourth text of an entry, so it lands inside the
    // function call where there is one. With q as "U.", ClientId becomes
    // dbo.client_msid(U.clientid) and UserId becomes U.USERSID; with an empty q they are
    // dbo.client_msid(clientid) and USERSID.
    CStatisticsColumnNameMap(bool withParameters, std::wstring const& q)
    {
        static wchar_t const* const entries[][4] = {
            {L"ClientClass", L"cc", L"dbo.client_class(", L"clientid)"},
            {L"ClientType", L"ct", L"dbo.client_type(", L"clientid)"},
            {L"ClientId", L"cid", L"dbo.client_msid(", L"clientid)"},
            {L"UserId", L"uid", L"", L"USERSID"},
            {L"UserName", L"un", L"", L"USERNAME"},
            {L"EventLogType", L"elt", L"", L"logtype"},
            {L"TimeGenerated", L"tg", L"", L"timegenerated"},
            {L"EventID", L"eid", L"", L"eventid"},
            {L"EventType", L"et", L"", L"eventtype"},
            {L"EventCategory", L"ec", L"", L"eventcategory"},
            {L"SourceName", L"sn", L"", L"sourcename"},
            {L"ThreatLevel", L"tl", L"", L"threatlevel"},
        };
        for (auto const& entry : entries)
            Set(entry[0], entry[1], entry[2] + q + entry[3]);
        // orderparam gets no qualifier. That holds because the one statement that uses a qualifier
        // is built without parameters.
        if (withParameters)
            Set(L"OrderParam", L"op", L"orderparam");
        // These two names map to complete conditions, not to columns: the null test is already
        // part of the text.
        Set(L"ConfirmedUaEvents", L"", q + L"UACONFIRMATIONID is not null");
        Set(L"NotConfirmedUaEvents", L"", q + L"UACONFIRMATIONID is null");
    }
};

// Integer division rounds the seconds since @sd down to whole intervals, and dateadd turns the
// result back into the time the interval begins. With a start of 10:00:00 and @di of 300, a record
// at 10:07:10 gives 430 / 300 = 1, so it counts under 10:05:00. Because rows come from grouping,
// an interval without records yields no row.
constexpr wchar_t kCMeasure1[] = L"declare @sd datetime = ?                                      declare @di int = ?                                      select dateadd( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as TIMESTART, count( uaid ) as UACOUNT                                      from UA ";
constexpr wchar_t kCMeasure3[] = L" group by datediff( second, @sd, timegenerated ) / @di";
// The inner select picks the busiest clients first and the join then adds their descriptive
// columns, so the limit applies to clients before the join. The order by belongs to the inner
// select and serves top; the outer select sets no order of its own.
constexpr wchar_t kCIdentList1[] = L"declare @top int = ?                                     select C.MSID, C.CLIENTCLASS, C.CLIENTTYPE, C.MNAME, T.UACOUNT                                     from CLIENT C                                     inner join ( select top( @top ) clientid, count( uaid ) as uacount from ua ";
constexpr wchar_t kCIdentList3[] = L" group by clientid order by uacount desc ) T ON C.CLIENTID = T.CLIENTID";
// The condition stands in this statement twice: once where the top clients are chosen and once
// where their records are counted by interval. Both places need it, or the ranking and the counts
// would cover different records.
constexpr wchar_t kCIdentMeasure1[] = L"declare @sd datetime = ?                                      declare @di int = ?                                      declare @top int = ?                                      select C.MSID, C.CLIENTCLASS, C.CLIENTTYPE, C.MNAME, U.TIMESTART, U.UACOUNT                                      from CLIENT C                                      inner join(select top(@top) clientid, count(uaid) as uacount from ua";
constexpr wchar_t kCIdentMeasure3[] = L" group by clientid order by uacount desc ) T ON C.CLIENTID = T.CLIENTID                                           inner join ( select CLIENTID, dateadd( second, @di*( datediff( second, @sd, timegenerated ) / @di ), @sd ) as TIMESTART, count( uaid ) as UACOUNT from UA ";
constexpr wchar_t kCIdentMeasure5[] = L" group by CLIENTID, datediff( second, @sd, timegenerated ) / @di ) U ON C.CLIENTID = U.CLIENTID";
constexpr wchar_t kCUserList1[] = L"declare @top int = ?                                      select top(@top) USERNAME, USERDOMAINNAME, count(uaid) as uacount                                      from ua ";
constexpr wchar_t kCUserList3[] = L" group by USERNAME, USERDOMAINNAME order by uacount desc";
// The alert records appear here under the alias U beside the derived table T, and both have
// USERNAME and USERDOMAINNAME. This is why the second condition needs qualified columns. The join
// compares with equals, so a group whose user or domain is null finds no partner.
constexpr wchar_t kCUserMeasure1[] = L"declare @sd datetime = ?                                      declare @di int = ?                                      declare @top int = ?                                      select U.USERNAME, U.USERDOMAINNAME, dateadd( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as TIMESTART, count(uaid) as UACOUNT                                      from UA U inner join                                      ( select top( @top ) USERDOMAINNAME, USERNAME, count( uaid ) as uacount  from ua ";
constexpr wchar_t kCUserMeasure3[] = L" group by USERNAME, USERDOMAINNAME order by uacount desc ) T ON U.USERDOMAINNAME = T.USERDOMAINNAME and U.USERNAME = T.USERNAME ";
constexpr wchar_t kCUserMeasure5[] = L" group by U.USERNAME, U.USERDOMAINNAME, datediff(second, @sd, timegenerated) / @di";
// A record joined to several replacement strings is counted once for each of them: one with three
// different values adds 1 to each of the three.
constexpr wchar_t kCParamList1[] = L"declare @top int = ?                                      select top( @top ) VALUE, count( u.uaid ) as UACOUNT from ua u inner join UAREPLACEMENTSTRING s on u.UAID = s.UAID ";
constexpr wchar_t kCParamList3[] = L" group by VALUE order by uacount desc";
// The declarations end in semicolons here because T-SQL wants the statement before a with clause
// terminated. The common table expression already holds the filtered records and is read twice
// below, so one place for the condition covers both the ranking and the counts.
constexpr wchar_t kCParamMeasure1[] = L"declare @sd datetime = ?;                                      declare @di int = ?;                                      declare @top int = ?;                                      with uap( UAID, TIMEGENERATED, VALUE )                                      as( select u.UAID, TIMEGENERATED, VALUE from ua u inner join UAREPLACEMENTSTRING s on u.UAID = s.UAID ";
constexpr wchar_t kCParamMeasure3[] = L" ) select VALUE, dateadd( second, @di*(datediff( second, @sd, timegenerated ) / @di), @sd ) as TIMESTART, count( uaid ) as UACOUNT                             from uap                             where VALUE in( select top( @top ) VALUE from uap group by VALUE order by count( uaid ) desc )                             group by VALUE, datediff( second, @sd, timegenerated ) / @di";

// A statement cut into text pieces. With count pieces there are count - 1 places for a condition;
// an entry past count is a null pointer and must not be appended.
struct TPieces {
    wchar_t const* pieces[3]; // the condition stands between consecutive pieces
    int count;
    // The number of question marks in the first piece's own declarations. They precede those of
    // any condition, so their values must be bound first.
    int ownParams;
    bool withParameters;
};

// The numbers in each row have to agree with the texts: the piece count with the gaps for
// conditions, ownParams with the declared question marks. The last enumerator leaves the switch
// and is served by the return below, which also gives every path a result.
TPieces PiecesOf(EStatisticsStatement statement)
{
    switch (statement) {
    case EStatisticsStatement::Count:
        return {{L"select COUNT(UAID) as uacount from ua", L""}, 2, 0, false};
    case EStatisticsStatement::CountClients:
        return {{L"select COUNT(distinct CLIENTID) as uacount from ua", L""}, 2, 0, false};
    case EStatisticsStatement::Measure:
        return {{kCMeasure1, kCMeasure3}, 2, 2, false};
    case EStatisticsStatement::IdentList:
        return {{kCIdentList1, kCIdentList3}, 2, 1, false};
    case EStatisticsStatement::IdentMeasure:
        return {{kCIdentMeasure1, kCIdentMeasure3, kCIdentMeasure5}, 3, 3, false};
    case EStatisticsStatement::UserList:
        return {{kCUserList1, kCUserList3}, 2, 1, false};
    case EStatisticsStatement::UserMeasure:
        return {{kCUserMeasure1, kCUserMeasure3, kCUserMeasure5}, 3, 3, false};
    case EStatisticsStatement::ParamList:
        return {{kCParamList1, kCParamList3}, 2, 1, true};
    case EStatisticsStatement::ParamMeasure:
        break;
    }
    return {{kCParamMeasure1, kCParamMeasure3}, 2, 3, true};
}

// A null string from the database becomes an empty one, since building a std::wstring from a null
// pointer is undefined.
std::wstring StatisticsWide(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

// The result is bound as the T-SQL int @top, which is why the fallback is the largest signed
// 32-bit value. A limit of 0 is passed on as it is and selects no rows.
std::uint32_t TopOf(SmartPtr<TRequest> const& request)
{
    // Without a request there is no row limit: every entry.
    return request ? request->rowLimit : kIntMax;
}

} // namespace

// Joins the pieces and collects the condition's parameter holders in the order their question
// marks appear. A null request, or one whose translation is empty, leaves the pieces joined
// directly, as in "select COUNT(UAID) as uacount from ua". The statement's own values are not
// among the collected parameters; ownParams tells the caller how many to bind before them.
TStatisticsStatement StatisticsStatement(EStatisticsStatement statement, SmartPtr<TRequest> request)
{
    TPieces const pieces = PiecesOf(statement);
    TStatisticsStatement out;
    out.ownParams = pieces.ownParams;
    out.text = pieces.pieces[0];
    for (int i = 1; i < pieces.count; ++i) {
        // Each place gets a fresh translation, so a condition used twice supplies its holders
        // twice, one set for each group of question marks.
        sql_genarate_helper::CReq2MSSQL translation;
        if (request) {
            // The second place of the per-user measure stands beside the
            // top users, whose user and domain columns have the alert
            // records' names.
            bool const beside = statement == EStatisticsStatement::UserMeasure && i == 2;
            CStatisticsColumnNameMap const map(pieces.withParameters, beside ? L"U." : L"");
            translation.Translate(request, map);
        }
        // The word where is added here and not in the pieces, so an empty condition leaves no
        // dangling keyword. places counts the gaps that really received a condition.
        if (!translation.condition.empty()) {
            out.text += L" where " + translation.condition;
            ++out.places;
            for (auto& param : translation.params)
                out.params.push_back(std::move(param));
        }
        out.text += pieces.pieces[i];
    }
    return out;
}

// Both numbers end up in T-SQL int variables, so 2147483647 passes and 2147483648 throws. An
// interval of 0 is refused because the statements divide by it. The lists have no interval and
// pass measure as false, which skips that test; a null request has no limit to check.
void CheckStatisticsArguments(SmartPtr<TRequest> const& request, bool measure, std::uint32_t interval)
{
    if (measure && (interval == 0 || interval > kIntMax))
        qe::Guard::ThrowArgumentException(L"interval", ::FormatResourceString(msg::StatisticsArgumentRange, interval),
                                          QE_THROW_PLACE("Dorvel::CheckStatisticsArguments"));
    if (request && request->rowLimit > kIntMax)
        qe::Guard::ThrowArgumentException(L"rowLimit",
                                          ::FormatResourceString(msg::StatisticsArgumentRange, request->rowLimit),
                                          QE_THROW_PLACE("Dorvel::CheckStatisticsArguments"));
}

namespace {

// What the enumerators share; Derived names the class in traces and holds
// the result fields (Bind, Read) of value type V.
template <class Derived, class V>
class CStatisticsEnumerator : public qe::IEnumerator<V> {
public:
    // Does nothing: the rows are read forward once, and a second pass needs a new enumerator.
    void Reset() override {}

    // Fetch fills the fields that Run bound, so this overwrites the values of the previous row.
    // The false at the end of the rows is remembered too, and GetCurrent refuses from then on.
    bool MoveNext() override
    {
        try {
            m_hasCurrent = m_command->Fetch();
            return m_hasCurrent;
        } catch (...) {
            // Rule is called inside the handler, while the exception is still the current one. If
            // it returns, the rethrow passes the original on to the caller.
            Rule(L"MoveNext", __LINE__);
            throw;
        }
    }

    V GetCurrent() override
    {
        // This catches a call before the first MoveNext and one after the last row. The test
        // stands outside the try block, so a caller's mistake does not pass through the
        // lost-connection rule.
        if (!m_hasCurrent) {
            std::string const function = Qualified("GetCurrent");
            qe::Guard::ThrowArgumentOutOfRangeException(Prefix("GetCurrent"), L"",
                                                        QE_THROW_PLACE(function.c_str()));
        }
        try {
            return static_cast<Derived*>(this)->Read();
        } catch (...) {
            Rule(L"GetCurrent", __LINE__);
            throw;
        }
    }

protected:
    // Does not run the statement, because the result fields belong to Derived and do not exist
    // yet. Each derived constructor calls Run from its body, when its fields are ready to be
    // bound.
    CStatisticsEnumerator(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
        : m_trace(std::move(trace)), m_connection(connection)
    {
    }

    // Derived is already destroyed at this point, so just its static name is used. Exceptions are
    // traced and stopped here, because one leaving a destructor would end the program.
    ~CStatisticsEnumerator() override
    {
        std::string const prefix = Narrow(Prefix(L"~" + std::wstring(Derived::kName)));
        try {
            // The command is null when Run failed before creating it. This destructor runs in that
            // case as well, since the base part is complete when the derived constructor body
            // throws.
            if (m_command)
                m_command->Close();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx(prefix.c_str(), e);
        } VELIX_CATCH_EVERYTHING {
            m_trace.WriteTrace(qe::ITraceService::Exception, L"%sUNHANDLED ERROR!",
                               Prefix(L"~" + std::wstring(Derived::kName)).c_str());
        }
    }

    // Builds, traces and runs the statement; the fields are bound by the
    // derived class's Bind.
    void Run(EStatisticsStatement statement, SmartPtr<TRequest> request, _time_t start, std::uint32_t interval)
    {
        try {
            // The request is copied, not moved, because TopOf reads its row limit further down.
            TStatisticsStatement built = StatisticsStatement(statement, request);
            // The SQL goes in as an argument of the format, so a percent sign in the text is not
            // taken for a format mark.
            m_trace.WriteTrace((Prefix("CreateCommand") + L"%s\n").c_str(), built.text.c_str());
            m_command = SmartPtr<dbc::CDbCommand>(
                m_connection->GetDbConnection()->CreateCommand(_bstr_t(built.text.c_str())));
            // The values follow the declarations: start, interval, top. Two own parameters mean
            // start and interval, one means top alone, three mean all of them.
            if (built.ownParams >= 2) {
                m_command->AddParameter(start);
                m_command->AddParameter(static_cast<ULONG>(interval));
            }
            // A statement with no parameters of its own would also get a top value here, so the
            // two plain counts must not be run through this method.
            if (built.ownParams != 2)
                m_command->AddParameter(static_cast<ULONG>(TopOf(request)));
            // The holders move into the enumerator and so live beside the command, not just until
            // Run returns. They are bound after the statement's own values because their question
            // marks come later in the text.
            m_params = std::move(built.params);
            for (auto const& param : m_params)
                param->Bind(m_command);
            // Derived binds its columns before Execute, so the first Fetch already has somewhere
            // to put its values.
            static_cast<Derived*>(this)->Bind(*m_command);
            m_command->Execute();
        } catch (...) {
            Rule(std::wstring(Derived::kName), __LINE__);
            throw;
        }
    }

    qe::CTraceObject m_trace;
    SmartPtr<dbc::CDbCommand> m_command;
    TParamList m_params;
    // Starts as false, so a new enumerator stands before its first row.
    bool m_hasCurrent = false;

private:
    // Yields the opening of a trace line, for instance
    // "[`anonymous-namespace'::CMeasure::MoveNext] " with the trailing space.
    static std::wstring Prefix(std::wstring const& operation)
    {
        return L"[`anonymous-namespace'::" + std::wstring(Derived::kName) + L"::" + operation + L"] ";
    }
    static std::wstring Prefix(char const* operation)
    {
        return Prefix(std::wstring(operation, operation + std::char_traits<char>::length(operation)));
    }
    // Converts character by character without any encoding, which suits the ASCII class and method
    // names passed here but not arbitrary text.
    static std::string Narrow(std::wstring const& s) { return std::string(s.begin(), s.end()); }
    static std::string Qualified(std::string const& operation)
    {
        return "`anonymous-namespace'::" + Narrow(Derived::kName) + "::" + operation;
    }
    // The line comes from the caller, so the rule receives the place of the handler that caught
    // the exception and not of this helper.
    void Rule(std::wstring const& operation, int line) const
    {
        std::string const prefix = Narrow(Prefix(operation));
        std::string const function = Qualified(Narrow(operation));
        detail::ApplyLostConnectionRule(m_trace, prefix.c_str(), function.c_str(), __FILE__, line);
    }

    // Not owned, and read just in Run; later fetches go through the command.
    CDBConnection* m_connection;
};

_bstr_t const kNoName;

// The pair that closes the select list of the measures, so an enumerator binds it after its other
// columns. The fields themselves are the fetch targets and must stay where they are between Bind
// and the last Fetch.
struct CPointFields {
    dbc::CDbFieldDateTime<0> time;
    dbc::CDbFieldLongInteger<0> count;
    void Bind(dbc::CDbCommand& c)
    {
        c.BindColumn(time, kNoName);
        c.BindColumn(count, kNoName);
    }
    stsc::Point Read() const { return {time.GetValue(), count.GetValue()}; }
};

// The four leading columns of both per-client statements, bound in the order of the select list.
// Read appends whatever value the enumerator supplies, a count or a point.
struct CClientFields {
    dbc::CDbFieldString<0> msid;
    dbc::CDbFieldString<0> clientClass;
    dbc::CDbFieldString<0> clientType;
    dbc::CDbFieldString<1> name;
    void Bind(dbc::CDbCommand& c)
    {
        c.BindColumn(msid, kNoName);
        c.BindColumn(clientClass, kNoName);
        c.BindColumn(clientType, kNoName);
        c.BindColumn(name, kNoName);
    }
    template <class T>
    stsc::IdentValue<T> Read(T value) const
    {
        return {StatisticsWide(msid.GetValue()), StatisticsWide(clientClass.GetValue()), StatisticsWide(clientType.GetValue()),
                StatisticsWide(name.GetValue()), value};
    }
};

struct CUserFields {
    dbc::CDbFieldString<1> userName;
    dbc::CDbFieldString<1> domainName;
    void Bind(dbc::CDbCommand& c)
    {
        c.BindColumn(userName, kNoName);
        c.BindColumn(domainName, kNoName);
    }
    // The statements select the user before the domain, but the result value takes the domain
    // first. Bind follows the former order and Read the latter, so the two must not be aligned
    // with each other.
    template <class T>
    stsc::LoginValue<T> Read(T value) const
    {
        return {StatisticsWide(domainName.GetValue()), StatisticsWide(userName.GetValue()), value};
    }
};

// One row for each interval that has records. The request's row limit has no effect here, as the
// statement declares no @top.
class CMeasure final : public CStatisticsEnumerator<CMeasure, stsc::Point> {
public:
    static constexpr wchar_t kName[] = L"CMeasure";
    CMeasure(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request, _time_t start,
             std::uint32_t interval)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::Measure, std::move(request), start, interval);
    }
    void Bind(dbc::CDbCommand& c) { m_point.Bind(c); }
    stsc::Point Read() const { return m_point.Read(); }

private:
    CPointFields m_point;
};

class CIdentList final : public CStatisticsEnumerator<CIdentList, stsc::IdentValue<std::int64_t>> {
public:
    static constexpr wchar_t kName[] = L"CIdentList";
    CIdentList(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        // The zero start and interval are placeholders: with one own parameter Run binds just the
        // row limit.
        Run(EStatisticsStatement::IdentList, std::move(request), _time_t(0LL), 0);
    }
    void Bind(dbc::CDbCommand& c)
    {
        m_client.Bind(c);
        c.BindColumn(m_count, kNoName);
    }
    stsc::IdentValue<std::int64_t> Read() const { return m_client.Read<std::int64_t>(m_count.GetValue()); }

private:
    CClientFields m_client;
    dbc::CDbFieldLongInteger<0> m_count;
};

// The row limit counts clients, not rows: with a limit of 5 and records in 12 intervals, up to 60
// rows can come back.
class CIdentMeasure final : public CStatisticsEnumerator<CIdentMeasure, stsc::IdentValue<stsc::Point>> {
public:
    static constexpr wchar_t kName[] = L"CIdentMeasure";
    CIdentMeasure(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request,
                  _time_t start, std::uint32_t interval)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::IdentMeasure, std::move(request), start, interval);
    }
    void Bind(dbc::CDbCommand& c)
    {
        m_client.Bind(c);
        m_point.Bind(c);
    }
    stsc::IdentValue<stsc::Point> Read() const { return m_client.Read<stsc::Point>(m_point.Read()); }

private:
    CClientFields m_client;
    CPointFields m_point;
};

class CUserList final : public CStatisticsEnumerator<CUserList, stsc::LoginValue<std::int64_t>> {
public:
    static constexpr wchar_t kName[] = L"CUserList";
    CUserList(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::UserList, std::move(request), _time_t(0LL), 0);
    }
    void Bind(dbc::CDbCommand& c)
    {
        m_user.Bind(c);
        c.BindColumn(m_count, kNoName);
    }
    stsc::LoginValue<std::int64_t> Read() const { return m_user.Read<std::int64_t>(m_count.GetValue()); }

private:
    CUserFields m_user;
    dbc::CDbFieldLongInteger<0> m_count;
};

// Here the limit counts pairs of user and domain, and each chosen pair gives one row for each
// interval in which it has records.
class CUserMeasure final : public CStatisticsEnumerator<CUserMeasure, stsc::LoginValue<stsc::Point>> {
public:
    static constexpr wchar_t kName[] = L"CUserMeasure";
    CUserMeasure(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request,
                 _time_t start, std::uint32_t interval)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::UserMeasure, std::move(request), start, interval);
    }
    void Bind(dbc::CDbCommand& c)
    {
        m_user.Bind(c);
        m_point.Bind(c);
    }
    stsc::LoginValue<stsc::Point> Read() const { return m_user.Read<stsc::Point>(m_point.Read()); }

private:
    CUserFields m_user;
    CPointFields m_point;
};

// Rows come with the most frequent value first, since the order by stands in the outermost select.
class CParamList final : public CStatisticsEnumerator<CParamList, stsc::NamedValue<std::int64_t>> {
public:
    static constexpr wchar_t kName[] = L"CParamList";
    CParamList(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::ParamList, std::move(request), _time_t(0LL), 0);
    }
    void Bind(dbc::CDbCommand& c)
    {
        c.BindColumn(m_value, kNoName);
        c.BindColumn(m_count, kNoName);
    }
    stsc::NamedValue<std::int64_t> Read() const { return {StatisticsWide(m_value.GetValue()), m_count.GetValue()}; }

private:
    dbc::CDbFieldString<1> m_value;
    dbc::CDbFieldLongInteger<0> m_count;
};

// The limit applies to distinct values, ranked over the whole filtered set and not separately in
// each interval.
class CParamMeasure final : public CStatisticsEnumerator<CParamMeasure, stsc::NamedValue<stsc::Point>> {
public:
    static constexpr wchar_t kName[] = L"CParamMeasure";
    CParamMeasure(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> request,
                  _time_t start, std::uint32_t interval)
        : CStatisticsEnumerator(connection, std::move(trace))
    {
        Run(EStatisticsStatement::ParamMeasure, std::move(request), start, interval);
    }
    void Bind(dbc::CDbCommand& c)
    {
        c.BindColumn(m_value, kNoName);
        m_point.Bind(c);
    }
    stsc::NamedValue<stsc::Point> Read() const { return {StatisticsWide(m_value.GetValue()), m_point.Read()}; }

private:
    dbc::CDbFieldString<1> m_value;
    CPointFields m_point;
};

} // namespace

CStatistics::CStatistics(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

// Runs a statement that returns a single number, with the caller's names for the trace and for
// errors. The request's row limit is neither checked nor used, since the count texts have no @top.
std::int64_t CStatistics::Count(EStatisticsStatement statement, SmartPtr<TRequest> request, char const* prefix,
                                char const* function)
{
    // Declared outside the try block so that a missing row is reported after it, without going
    // through the lost-connection rule. A count without grouping returns one row even when nothing
    // matches, with the value 0, so no row at all is treated as an error.
    bool fetched = false;
    std::int64_t count = 0;
    try {
        TStatisticsStatement const built = StatisticsStatement(statement, std::move(request));
        WriteTrace((std::wstring(prefix, prefix + std::char_traits<char>::length(prefix)) + L"%s\n").c_str(),
                   built.text.c_str());
        // Declared before the command, so that the command is destroyed first and the bound field
        // outlives it.
        dbc::CDbFieldLongInteger<0> field;
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(built.text.c_str())));
        command->BindColumn(field, _bstr_t());
        for (auto const& param : built.params)
            param->Bind(command);
        command->Execute();
        fetched = command->Fetch();
        count = field.GetValue();
    }
    DORVEL_LOST_CONNECTION_RULE(prefix, function)
    if (!fetched)
        qe::Guard::ThrowArgumentException(L"count(UAID)", ::LoadResourceString(msg::CountWithoutValue),
                                          QE_THROW_PLACE(function));
    return count;
}

std::int64_t CStatistics::Calculate(SmartPtr<TRequest> request)
{
    return Count(EStatisticsStatement::Count, std::move(request), "[Dorvel::CStatistics::Calculate] ",
                 "Dorvel::CStatistics::Calculate");
}

// Counts each client once however many matching records it has; SQL leaves records with a null
// CLIENTID out of a distinct count.
std::int64_t CStatistics::CalculateClients(SmartPtr<TRequest> request)
{
    return Count(EStatisticsStatement::CountClients, std::move(request), "[Dorvel::CStatistics::CalculateClients] ",
                 "Dorvel::CStatistics::CalculateClients");
}

// The check comes before the enumerator is created, so bad arguments do not reach the database.
// The statement is executed in the constructor, and its errors therefore come out of this call and
// not out of the first MoveNext.
SmartPtr<qe::IEnumerator<stsc::Point>> CStatistics::GetMeasure(SmartPtr<TRequest> request, _time_t start,
                                                               std::uint32_t interval)
{
    CheckStatisticsArguments(request, true, interval);
    return SmartPtr<qe::IEnumerator<stsc::Point>>(
        new CMeasure(Connection(), GetTraceService(), std::move(request), start, interval));
}

// The 0 stands for an absent interval and is not tested, because measure is false; just the row
// limit is checked.
SmartPtr<qe::IEnumerator<stsc::IdentValue<std::int64_t>>> CStatistics::GetIdentList(SmartPtr<TRequest> request)
{
    CheckStatisticsArguments(request, false, 0);
    return SmartPtr<qe::IEnumerator<stsc::IdentValue<std::int64_t>>>(
        new CIdentList(Connection(), GetTraceService(), std::move(request)));
}

SmartPtr<qe::IEnumerator<stsc::IdentValue<stsc::Point>>> CStatistics::GetIdentMeasure(SmartPtr<TRequest> request,
                                                                                      _time_t start,
                                                                                      std::uint32_t interval)
{
    CheckStatisticsArguments(request, true, interval);
    return SmartPtr<qe::IEnumerator<stsc::IdentValue<stsc::Point>>>(
        new CIdentMeasure(Connection(), GetTraceService(), std::move(request), start, interval));
}

SmartPtr<qe::IEnumerator<stsc::LoginValue<std::int64_t>>> CStatistics::GetUserList(SmartPtr<TRequest> request)
{
    CheckStatisticsArguments(request, false, 0);
    return SmartPtr<qe::IEnumerator<stsc::LoginValue<std::int64_t>>>(
        new CUserList(Connection(), GetTraceService(), std::move(request)));
}

SmartPtr<qe::IEnumerator<stsc::LoginValue<stsc::Point>>> CStatistics::GetUserMeasure(SmartPtr<TRequest> request,
                                                                                     _time_t start,
                                                                                     std::uint32_t interval)
{
    CheckStatisticsArguments(request, true, interval);
    return SmartPtr<qe::IEnumerator<stsc::LoginValue<stsc::Point>>>(
        new CUserMeasure(Connection(), GetTraceService(), std::move(request), start, interval));
}

SmartPtr<qe::IEnumerator<stsc::NamedValue<std::int64_t>>> CStatistics::GetParamList(SmartPtr<TRequest> request)
{
    CheckStatisticsArguments(request, false, 0);
    return SmartPtr<qe::IEnumerator<stsc::NamedValue<std::int64_t>>>(
        new CParamList(Connection(), GetTraceService(), std::move(request)));
}

// The request is moved only after the check has read it, as in the other Get methods.
SmartPtr<qe::IEnumerator<stsc::NamedValue<stsc::Point>>> CStatistics::GetParamMeasure(SmartPtr<TRequest> request,
                                                                                     _time_t start,
                                                                                     std::uint32_t interval)
{
    CheckStatisticsArguments(request, true, interval);
    return SmartPtr<qe::IEnumerator<stsc::NamedValue<stsc::Point>>>(
        new CParamMeasure(Connection(), GetTraceService(), std::move(request), start, interval));
}

} // namespace Dorvel
