#pragma once
// Column and parameter values: the typed holders that move data between the
// library's records (_value_t) and the provider's fields. A column value owns
// one nullable field, binds it as the next result column of a command and
// hands its content back after each fetch. A parameter value owns one field,
// binds it as the next input parameter and is filled before each execution:
// record parameters (nullable) from the record at their position, fixed
// parameters (never null) once, with a translated request's own values.
//
// A holder owns its field, which the command keeps a pointer to: the command
// must not outlive the holder.

#include <cstdint>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/record.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Dorvel::sql_genarate_helper {

class IColumnValue : public virtual SmartPtrObj {
public:
    // Binds the field by position: the n-th bound column reads the n-th result column.
    virtual void Bind(SmartPtr<dbc::CDbCommand> command) = 0;
    // An empty value for a NULL column.
    virtual _value_t GetValue() = 0;
};

class IParamValue : public virtual SmartPtrObj {
public:
    // Binds the field as the next input parameter; parameters are bound in
    // the order of the statement's markers.
    virtual void Bind(SmartPtr<dbc::CDbCommand> command) = 0;
    virtual void SetFromRecord(SmartPtr<ILogRecord> record) = 0;
    // The list must hold an element at the holder's position.
    virtual void SetFromElements(std::vector<SmartPtr<CRecord::CElement>> const& elements) = 0;
    // An empty value makes a record parameter NULL and leaves a fixed one as
    // it is; any other value is converted to the field's type.
    virtual void SetValue(_value_t const& value) = 0;
};

namespace detail {
// How a value type is read from and written to a _value_t.
template <class T>
struct ValueConversion {
    static T From(_value_t const& value) { return static_cast<T>(value); }
    static _value_t To(T const& value) { return _value_t(value); }
};
template <>
struct ValueConversion<_time_t> {
    static _time_t From(_value_t const& value) { return static_cast<_time_t>(value); }
    static _value_t To(_time_t const& value) { return _value_t(_time_t(static_cast<long long>(value))); }
};
inline bool HoldsValue(_value_t const& value) { return value.data() != nullptr && value.size() != 0; }
} // namespace detail

template <class Field, class T>
class CColumnValue : public IColumnValue {
public:
    void Bind(SmartPtr<dbc::CDbCommand> command) override { command->BindColumn(m_field, _bstr_t()); }
    _value_t GetValue() override
    {
        if (m_field.IsNull())
            return _value_t();
        return detail::ValueConversion<T>::To(m_field.GetValue());
    }

    Field& field() noexcept { return m_field; }

private:
    Field m_field;
};

template <class Field, class T>
class CParamValue : public IParamValue {
public:
    // A record parameter reading the record at the position.
    explicit CParamValue(std::int32_t position) : m_position(position) {}
    // A fixed parameter holding the value.
    CParamValue(std::int32_t position, T const& value) : m_position(position), m_field(value) {}

    void Bind(SmartPtr<dbc::CDbCommand> command) override { command->BindParameter(m_field, 1); }
    void SetFromRecord(SmartPtr<ILogRecord> record) override { SetValue(record->GetValue(m_position)); }
    void SetFromElements(std::vector<SmartPtr<CRecord::CElement>> const& elements) override
    {
        SetValue(elements.at(static_cast<std::size_t>(m_position))->value);
    }
    void SetValue(_value_t const& value) override
    {
        if (detail::HoldsValue(value))
            m_field.SetValue(detail::ValueConversion<T>::From(value));
        else
            m_field.SetNull();
    }

    std::int32_t position() const noexcept { return m_position; }
    Field& field() noexcept { return m_field; }

private:
    std::int32_t m_position;
    Field m_field;
};

// A new column holder for the type code 0 to 5; other codes: ArgumentException.
SmartPtr<IColumnValue> GetColumnValue(std::uint32_t typeCode);
// A new record parameter for the type code 0 to 6 (6 is a string, like 0)
// reading the record at the position; other codes: ArgumentException.
SmartPtr<IParamValue> GetParamValue(std::uint32_t typeCode, std::int32_t position);

} // namespace Dorvel::sql_genarate_helper
