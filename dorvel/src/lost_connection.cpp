#include "lost_connection.h"

#include "dbc/exceptions.h"
#include "dorvel/db_connection.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Dorvel {

namespace detail {

bool ReadDbError(EGeneric const& error, int& dbError)
{
    _value_t const value = error.get_value("DbError");
    if (!value.has_value())
        return false;
    dbError = value.as_int();
    return true;
}

namespace {

void LostConnectionRaiseNative(dbc::CDbNativeException const& e, char const* function, char const* file, int line)
{
    int dbError = 0;
    if (!ReadDbError(e, dbError) || (dbError != 0 && dbError != 1 && dbError != 3))
        return;
    TDbErrorInfo const info = GetDbErrorInfo(e);
    if (info.code.has_value())
        qe::Guard::ThrowDBConnectionLostException(info.code.as_ulong(), info.text, qe::SourceFileValue(file),
                                                  qe::SourceLineValue(line), qe::SourceFunctionValue(function));
    qe::Guard::ThrowDBConnectionLostException(qe::SourceFileValue(file), qe::SourceLineValue(line),
                                              qe::SourceFunctionValue(function));
}

} // namespace

void RaiseLostConnection(char const* function, char const* file, int line)
{
    try {
        throw;
    } catch (dbc::CDbNativeException const& e) {
        LostConnectionRaiseNative(e, function, file, line);
    }
}

void ApplyLostConnectionRule(qe::CTraceObject const& trace, char const* prefix, char const* function,
                             char const* file, int line)
{
    try {
        throw;
    } catch (dbc::CDbNativeException const& e) {
        trace.WriteTraceEx(prefix, e);
        LostConnectionRaiseNative(e, function, file, line);
    } catch (EGeneric const& e) {
        trace.WriteTraceEx(prefix, e);
    } catch (std::exception const& e) {
        trace.WriteTraceEx(prefix, e);
    } VELIX_CATCH_ALL {
        trace.WriteTrace(qe::ITraceService::Error, "%sunknown exception\n", prefix);
    }
}

} // namespace detail

TDbErrorInfo GetDbErrorInfo(dbc::CDbNativeException const& error)
{
    TDbErrorInfo info;
    info.code = error.get_value("ERROR");
    if (!info.code.has_value())
        return info;
    auto textOf = [&error](char const* name) {
        _value_t const value = error.get_value(name);
        return value.has_value() ? value.as_wstring() : std::wstring();
    };
    info.text = textOf("Description");
    if (info.text.empty())
        info.text = textOf("Text");
    return info;
}

} // namespace Dorvel
