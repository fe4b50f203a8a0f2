// The provider's native exception: the native-number table, the texts of the
// error classes, and what it reads from the thread's error records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oledb.h"
#include "oledb_error_records.h"
#include "platform/com.h"
#include "qe/messages.h"
#include "sql_exception.h"

namespace {

using dbc::DbError;

// The names of the exception's values, in order.
std::vector<std::string> Names(EGeneric const& e)
{
    std::vector<std::string> names;
    for (auto const& [name, value] : e.values())
        names.push_back(name);
    return names;
}

std::wstring WideValue(EGeneric const& e, char const* name) { return e.get_value(name).as_wstring(); }

// No error object may be left on the thread by these tests: each starts
// without one (another test's leftovers are not theirs) and must end so.
class SqlExceptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IErrorInfo* left = nullptr;
        if (::GetErrorInfo(0, &left) == S_OK && left)
            left->Release();
    }
    void TearDown() override
    {
        IErrorInfo* left = nullptr;
        EXPECT_EQ(::GetErrorInfo(0, &left), S_FALSE) << "the exception consumes the thread's error object";
        if (left)
            left->Release();
    }
};

TEST_F(SqlExceptionTest, NativeNumbersToClassesAndTexts)
{
    struct Case {
        ULONG native;
        DbError error;
        unsigned int textId;
    };
    Case const cases[] = {
        {11, DbError::ConnectionBroken, 129},   {53, DbError::ConnectionBroken, 129},
        {10054, DbError::ConnectionBroken, 129}, {17, DbError::ServerNotReachable, 127},
        {18456, DbError::LoginFailed, 126},     {1205, DbError::DeadlockVictim, 128},
        {2627, DbError::DuplicateKey, 130},     {0, DbError::Other, 116},
        {18, DbError::Other, 116},              {2601, DbError::Other, 116},
        {3621, DbError::Other, 116},            {4060, DbError::Other, 116},
        {10053, DbError::Other, 116},           {0xFFFFFFFFu, DbError::Other, 116},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.native);
        EXPECT_EQ(CSqlException::GetDbError(c.native), c.error);
        CSqlException const e(c.native);
        EXPECT_EQ(Names(e), (std::vector<std::string>{"ERROR", "DbError", "Description"}));
        EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), c.native);
        EXPECT_EQ(static_cast<int>(e.get_value("DbError")), static_cast<int>(c.error));
        // This program carries the same contract texts as the provider library;
        // a text the library failed to find would be its "<ERROR ..." fallback.
        EXPECT_EQ(WideValue(e, "Description"), LoadResourceString(c.textId));
        EXPECT_EQ(WideValue(e, "Description"), CSqlException::GetDbErrorText(c.error));
    }
}

TEST_F(SqlExceptionTest, FromAnErrorClass)
{
    std::pair<DbError, unsigned int> const cases[] = {
        {DbError::Other, 116},         {DbError::ServerNotReachable, 127}, {DbError::LoginFailed, 126},
        {DbError::ConnectionBroken, 129}, {DbError::DeadlockVictim, 128}, {DbError::DuplicateKey, 130},
        {static_cast<DbError>(4), 116}};
    for (auto const& [error, id] : cases) {
        SCOPED_TRACE(static_cast<int>(error));
        CSqlException const e(error);
        EXPECT_EQ(Names(e), (std::vector<std::string>{"DbError", "Description"})) << "no native number";
        EXPECT_EQ(static_cast<int>(e.get_value("DbError")), static_cast<int>(error));
        EXPECT_EQ(WideValue(e, "Description"), LoadResourceString(id));
    }
}

TEST_F(SqlExceptionTest, RecordsJoinAndTheLastNamesTheError)
{
    struct Case {
        char const* name;
        std::vector<oledb::ErrorRecord> records;
        std::optional<ULONG> native; // none: no "ERROR" at all
        DbError error;
        std::wstring description;
    };
    Case const cases[] = {
        {"duplicate key after a notice",
         {{DB_E_ERRORSINCOMMAND, 3621, L"The statement has been terminated.", ""},
          {DB_E_ERRORSINCOMMAND, 2627, L"Violation of PRIMARY KEY constraint 'pk_t'.", "23505"}},
         2627,
         DbError::DuplicateKey,
         L"The statement has been terminated.; Violation of PRIMARY KEY constraint 'pk_t'."},
        {"the last record wins, whatever its class",
         {{DB_E_ERRORSINCOMMAND, 2627, L"first", ""}, {DB_E_ERRORSINCOMMAND, 3621, L"second", ""}},
         3621,
         DbError::Other,
         L"first; second"},
        {"one record", {{E_FAIL, 1205, L"deadlock", "40P01"}}, 1205, DbError::DeadlockVictim, L"deadlock"},
        {"empty messages keep their separators",
         {{E_FAIL, 0, L"", ""}, {E_FAIL, 0, L"", ""}, {E_FAIL, 10054, L"reset", ""}},
         10054,
         DbError::ConnectionBroken,
         L"; ; reset"},
        {"an object without records", {}, std::nullopt, DbError::Other, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        oledb::PostErrorRecords(c.records);
        CSqlException const e(DB_E_ERRORSINCOMMAND);
        if (c.native) {
            EXPECT_EQ(Names(e), (std::vector<std::string>{"ERROR", "DbError", "Description", "Text", "HRESULT"}));
            EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), *c.native);
            EXPECT_EQ(static_cast<int>(e.get_value("DbError")), static_cast<int>(c.error));
        } else {
            EXPECT_EQ(Names(e), (std::vector<std::string>{"Description", "Text", "HRESULT"}));
        }
        EXPECT_EQ(WideValue(e, "Description"), c.description);
        EXPECT_EQ(WideValue(e, "Text"), L"IDispatch error #3092");
        EXPECT_EQ(static_cast<int>(e.get_value("HRESULT")), static_cast<int>(0x80040E14u));
    }
}

TEST_F(SqlExceptionTest, StatementAsTheCallerWroteIt)
{
    oledb::PostErrorRecords({{DB_E_ERRORSINCOMMAND, 2627, L"duplicate", "23505"}});
    // Markers, call escapes, embedded zeros and characters beyond the basic
    // plane stay as written: the dialect's rewritten text never reaches the
    // exception.
    std::wstring const statement = std::wstring(L"{ call pi_log( ?, ? ) } -- a") + L'\0' + L"b \U0001F600";
    CSqlException const e(DB_E_ERRORSINCOMMAND, _bstr_t(std::wstring_view(statement)));
    EXPECT_EQ(Names(e), (std::vector<std::string>{"ERROR", "DbError", "Description", "Text", "HRESULT", "SQL"}));
    EXPECT_EQ(WideValue(e, "SQL"), statement);
    EXPECT_EQ(static_cast<int>(e.get_value("DbError")), 9);
}

TEST_F(SqlExceptionTest, NoErrorObjectGivesTextAndResultOnly)
{
    CSqlException const e(E_FAIL);
    EXPECT_EQ(Names(e), (std::vector<std::string>{"Text", "HRESULT"}));
    EXPECT_EQ(WideValue(e, "Text"), L"Unspecified error");
    EXPECT_EQ(static_cast<int>(e.get_value("HRESULT")), E_FAIL);
    // A missing value is absent, not 0: reading it as a number fails.
    EXPECT_THROW(static_cast<void>(static_cast<ULONG>(e.get_value("ERROR"))), EBadCastException);

    CSqlException const withStatement(REGDB_E_CLASSNOTREG, _bstr_t(L"select 1"));
    EXPECT_EQ(Names(withStatement), (std::vector<std::string>{"Text", "HRESULT", "SQL"}));
    EXPECT_EQ(static_cast<int>(withStatement.get_value("HRESULT")), REGDB_E_CLASSNOTREG);
}

TEST_F(SqlExceptionTest, PlainErrorObjectGivesItsOwnDescription)
{
    IErrorInfo* info = platform::CreateErrorInfoObject(L"provider says no", L"SQLOLEDB");
    ::SetErrorInfo(0, info);
    info->Release();
    CSqlException const e(E_FAIL);
    EXPECT_EQ(Names(e), (std::vector<std::string>{"Description", "ErrorDescription", "ErrorSource", "Text", "HRESULT"}));
    EXPECT_EQ(WideValue(e, "Description"), L"provider says no");
    EXPECT_EQ(WideValue(e, "ErrorDescription"), L"provider says no");
    EXPECT_EQ(WideValue(e, "ErrorSource"), L"SQLOLEDB");
}

TEST_F(SqlExceptionTest, CaughtAsTheContractsNativeExceptionWithItsValues)
{
    oledb::PostErrorRecords({{DB_E_ERRORSINCOMMAND, 1205, L"chosen as deadlock victim", "40P01"}});
    try {
        throw CSqlException(DB_E_ERRORSINCOMMAND, _bstr_t(L"update t set a = ?"));
    } catch (dbc::CDbNativeException const& e) {
        dbc::CDbNativeException const copy(e);
        EXPECT_EQ(static_cast<ULONG>(copy.get_value("ERROR")), 1205u);
        EXPECT_EQ(static_cast<int>(copy.get_value("DbError")), 5);
        EXPECT_EQ(WideValue(copy, "SQL"), L"update t set a = ?");
        EXPECT_NE(std::string(e.what()).find("chosen as deadlock victim"), std::string::npos);
    }
}

} // namespace
