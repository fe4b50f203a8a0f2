#pragma once
// Typed field bindings: one object per field a caller binds to an OLE DB
// command, connecting the caller's value (and null flag) to one slot of a
// data buffer. A slot is the value area, then the 8-byte length word, then the
// 4-byte status word (SlotLayout); a binding is handed the address of its
// slot's value area and finds the other two from it.
//
// Bindings never own the caller's value: the field must outlive the command's
// use of it.

#include <cstddef>
#include <cstdint>

#include "dbc/fields.h"
#include "oledb.h"
#include "platform/bstr.h"
#include "platform/types.h"

namespace halmet {

// The positions of one buffer slot, from the offset where it starts.
struct SlotLayout {
    std::uint64_t value;  // rounded up to the value's alignment
    std::uint64_t length; // rounded up to 8 after the value area
    std::uint64_t status; // right after the length word
    std::uint64_t next;   // where the following slot starts
};

constexpr std::uint64_t RoundUp(std::uint64_t offset, std::uint64_t unit) noexcept
{
    return unit <= 1 ? offset : (offset + unit - 1) / unit * unit;
}

// A _time_t's seconds as the DBTIMESTAMP a date-time field binds (UTC, no
// fraction).
DBTIMESTAMP TimeStampOfSeconds(long long seconds);

constexpr SlotLayout LayoutSlot(std::uint64_t start, std::uint64_t alignment, std::uint64_t size) noexcept
{
    std::uint64_t const v = RoundUp(start, alignment);
    std::uint64_t const l = RoundUp(v + size, 8);
    return {v, l, l + 8, l + 12};
}

// The length and status words of the slot whose value area starts at value.
// Buffers start aligned to 8, so the rule applies to addresses as to offsets.
DBLENGTH* LengthWordOf(void* value, std::uint64_t size) noexcept;
DBSTATUS* StatusWordOf(void* value, std::uint64_t size) noexcept;

class ISqlField {
public:
    // Status, value and length into the slot whose value area starts at value (parameters).
    virtual void WriteValue(void* value) = 0;
    virtual int GetInteger() = 0;
    // The value as text, for the statement trace.
    virtual _bstr_t ToString() = 0;
    // The column name, null when it holds no text (and for every parameter).
    virtual wchar_t const* GetName() = 0;
    virtual ULONG GetParamIO() = 0;
    virtual unsigned short GetType() = 0;
    virtual unsigned short GetAlignment() = 0;
    virtual unsigned long long GetSize() = 0;
    virtual unsigned long long GetMaxLength() = 0;
    // Status and value of the slot into the caller's field.
    virtual void ReadValue(void* value) = 0;
    virtual ~ISqlField() = default;
    virtual void WriteLength(void* lengthWord) = 0;
};

// The caller's value and the conversions of its type to and from the buffer.
template <int type>
class CSqlFieldValue {
public:
    using value_type = typename dbc::DbFieldKind<type>::value_type;

protected:
    explicit CSqlFieldValue(value_type* value) noexcept : m_value(value) {}

    int Integer() const;
    _bstr_t Text() const;
    void Store(void* area) const;
    void Load(void* area, DBLENGTH const* lengthWord);
    unsigned long long Length() const;

    value_type* const m_value;
};

// The null rules: <1> points at the caller's null flag, <0> has none.
template <int N>
class CSqlFieldStatus;

template <>
class CSqlFieldStatus<0> {
protected:
    explicit CSqlFieldStatus(bool*) noexcept {}
    // Always written: status 0.
    bool WriteStatus(DBSTATUS* status) const noexcept
    {
        *status = DBSTATUS_S_OK;
        return true;
    }
    // A status other than 0 is library error 13, the value untouched.
    bool ReadStatus(DBSTATUS status) const;
};

template <>
class CSqlFieldStatus<1> {
protected:
    explicit CSqlFieldStatus(bool* nullFlag) noexcept : m_null(nullFlag) {}
    // Null: status 3 and nothing else written.
    bool WriteStatus(DBSTATUS* status) const noexcept
    {
        *status = *m_null ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
        return !*m_null;
    }
    // Every status but 0 reads as null and keeps the old value.
    bool ReadStatus(DBSTATUS status) const noexcept
    {
        *m_null = status != DBSTATUS_S_OK;
        return !*m_null;
    }

private:
    bool* const m_null;
};

template <int type, int N>
class CSqlField : public ISqlField, public CSqlFieldValue<type>, public CSqlFieldStatus<N> {
public:
    using value_type = typename CSqlFieldValue<type>::value_type;

    CSqlField(value_type* value, bool* nullFlag, ULONG direction, unsigned short oledbType,
              unsigned long long size) noexcept
        : CSqlFieldValue<type>(value), CSqlFieldStatus<N>(nullFlag), m_direction(direction), m_type(oledbType),
          m_size(size)
    {
    }

    void WriteValue(void* value) override;
    int GetInteger() override { return this->Integer(); }
    _bstr_t ToString() override { return this->Text(); }
    wchar_t const* GetName() override { return nullptr; }
    ULONG GetParamIO() override { return m_direction; }
    unsigned short GetType() override { return m_type; }
    unsigned short GetAlignment() override { return static_cast<unsigned short>(m_size & 0xFFFF); }
    unsigned long long GetSize() override { return m_size; }
    unsigned long long GetMaxLength() override;
    void ReadValue(void* value) override;
    void WriteLength(void* lengthWord) override;

protected:
    ULONG const m_direction;
    unsigned short const m_type;
    unsigned long long const m_size;
};

template <int type, int N>
class CSqlColumn : public CSqlField<type, N> {
public:
    using value_type = typename CSqlField<type, N>::value_type;

    CSqlColumn(value_type* value, bool* nullFlag, _bstr_t const& name, unsigned short oledbType,
               unsigned long long size)
        : CSqlField<type, N>(value, nullFlag, 0, oledbType, size), m_name(name)
    {
    }
    wchar_t const* GetName() override { return !m_name ? nullptr : static_cast<wchar_t const*>(m_name); }

private:
    _bstr_t const m_name;
};

// The OLE DB type and value size of each field type.
template <int type>
struct SqlFieldShape;
template <> struct SqlFieldShape<dbc::FieldInteger> { static constexpr unsigned short Type = DBTYPE_I4; static constexpr unsigned long long Size = 4; };
template <> struct SqlFieldShape<dbc::FieldDateTime> { static constexpr unsigned short Type = DBTYPE_DBTIMESTAMP; static constexpr unsigned long long Size = 16; };
template <> struct SqlFieldShape<dbc::FieldText> { static constexpr unsigned short Type = DBTYPE_BSTR; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldBlob> { static constexpr unsigned short Type = DBTYPE_BYTES | DBTYPE_BYREF; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldBoolean> { static constexpr unsigned short Type = DBTYPE_I4; static constexpr unsigned long long Size = 4; };
template <> struct SqlFieldShape<dbc::FieldLongInteger> { static constexpr unsigned short Type = DBTYPE_I8; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldString> { static constexpr unsigned short Type = DBTYPE_BSTR; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldBinary> { static constexpr unsigned short Type = DBTYPE_BYTES | DBTYPE_BYREF; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldBlobStream> { static constexpr unsigned short Type = DBTYPE_IUNKNOWN; static constexpr unsigned long long Size = 8; };
template <> struct SqlFieldShape<dbc::FieldUnsignedInteger> { static constexpr unsigned short Type = DBTYPE_UI4; static constexpr unsigned long long Size = 4; };

// The date-time value is 16 bytes on an 8-byte alignment.
template <int type, int N>
class CSqlNamedColumn : public CSqlColumn<type, N> {
public:
    using value_type = typename CSqlColumn<type, N>::value_type;
    CSqlNamedColumn(value_type* value, bool* nullFlag, _bstr_t const& name)
        : CSqlColumn<type, N>(value, nullFlag, name, SqlFieldShape<type>::Type, SqlFieldShape<type>::Size)
    {
    }
    unsigned short GetAlignment() override
    {
        return type == dbc::FieldDateTime ? 8 : CSqlColumn<type, N>::GetAlignment();
    }
};

template <int type, int N>
class CSqlNamedParameter : public CSqlField<type, N> {
public:
    using value_type = typename CSqlField<type, N>::value_type;
    CSqlNamedParameter(value_type* value, bool* nullFlag, ULONG direction);
    unsigned short GetAlignment() override
    {
        return type == dbc::FieldDateTime ? 8 : CSqlField<type, N>::GetAlignment();
    }
};

template <int N> using CSqlColumnInteger = CSqlNamedColumn<dbc::FieldInteger, N>;
template <int N> using CSqlColumnDateTime = CSqlNamedColumn<dbc::FieldDateTime, N>;
template <int N> using CSqlColumnText = CSqlNamedColumn<dbc::FieldText, N>;
template <int N> using CSqlColumnBlob = CSqlNamedColumn<dbc::FieldBlob, N>;
template <int N> using CSqlColumnBoolean = CSqlNamedColumn<dbc::FieldBoolean, N>;
template <int N> using CSqlColumnLongInteger = CSqlNamedColumn<dbc::FieldLongInteger, N>;
template <int N> using CSqlColumnString = CSqlNamedColumn<dbc::FieldString, N>;
template <int N> using CSqlColumnBinary = CSqlNamedColumn<dbc::FieldBinary, N>;
template <int N> using CSqlColumnBlobStream = CSqlNamedColumn<dbc::FieldBlobStream, N>;
template <int N> using CSqlColumnUnsignedInteger = CSqlNamedColumn<dbc::FieldUnsignedInteger, N>;

template <int N> using CSqlParameterInteger = CSqlNamedParameter<dbc::FieldInteger, N>;
template <int N> using CSqlParameterDateTime = CSqlNamedParameter<dbc::FieldDateTime, N>;
template <int N> using CSqlParameterText = CSqlNamedParameter<dbc::FieldText, N>;
template <int N> using CSqlParameterBlob = CSqlNamedParameter<dbc::FieldBlob, N>;
template <int N> using CSqlParameterBoolean = CSqlNamedParameter<dbc::FieldBoolean, N>;
template <int N> using CSqlParameterLongInteger = CSqlNamedParameter<dbc::FieldLongInteger, N>;
template <int N> using CSqlParameterString = CSqlNamedParameter<dbc::FieldString, N>;
template <int N> using CSqlParameterBinary = CSqlNamedParameter<dbc::FieldBinary, N>;
template <int N> using CSqlParameterBlobStream = CSqlNamedParameter<dbc::FieldBlobStream, N>;
template <int N> using CSqlParameterUnsignedInteger = CSqlNamedParameter<dbc::FieldUnsignedInteger, N>;

// The text carried inside the parameter buffer as UTF-16 units: its value
// area is as large as the text, fixed when the binding is made. Output is
// refused (library error 10), as nothing reads such a value back.
template <int N>
class CSqlParameterStringWSTR : public CSqlField<dbc::FieldString, N> {
public:
    using value_type = _bstr_t;
    CSqlParameterStringWSTR(value_type* value, bool* nullFlag, ULONG direction);
    void WriteValue(void* value) override;
    unsigned short GetType() override { return DBTYPE_WSTR; }
    unsigned short GetAlignment() override { return 8; }
    unsigned long long GetSize() override;
    unsigned long long GetMaxLength() override { return GetSize(); }
    void WriteLength(void* lengthWord) override;
};

} // namespace halmet
