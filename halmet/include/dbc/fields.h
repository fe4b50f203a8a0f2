#pragma once
// Typed value slots that a caller binds to a command, as result columns or as
// parameters. A field is a value holder of one kind in one of two forms: <1>
// is nullable (a null flag ahead of the value; a new field is null), <0> is
// never null (no flag; setting null does nothing). Reading a null field gives
// the kind's empty value. The provider's bindings keep pointers to the flag
// and the value, so the holder's layout is part of the contract: the flag is
// the first byte and the value follows at its natural alignment.

#include <cstdint>
#include <string>
#include <utility>

#include "ko/time.h"
#include "platform/bstr.h"
#include "platform/com.h"
#include "platform/types.h"

namespace dbc {

// The field type numbers. 9 and 10 exist only on the binding side: 9 is the
// binary stream, 10 the wide text carried in the parameter buffer.
enum EnumFieldType : int {
    FieldInteger = 1,
    FieldDateTime = 2,
    FieldText = 3,
    FieldBlob = 4,
    FieldBoolean = 5,
    FieldLongInteger = 6,
    FieldString = 7,
    FieldBinary = 8,
    FieldBlobStream = 9,
    FieldStringWSTR = 10,
    FieldUnsignedInteger = 11,
};

// The value of a binary-stream field: one counted reference to the stream
// object (or none), released when the value is replaced or destroyed.
class CDbStreamRef {
public:
    CDbStreamRef() noexcept = default;
    explicit CDbStreamRef(IUnknown* object) noexcept : m_object(object)
    {
        if (m_object)
            m_object->AddRef();
    }
    CDbStreamRef(CDbStreamRef const& other) noexcept : CDbStreamRef(other.m_object) {}
    CDbStreamRef(CDbStreamRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    CDbStreamRef& operator=(CDbStreamRef other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~CDbStreamRef()
    {
        if (m_object)
            m_object->Release();
    }

    IUnknown* get() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    // Takes over a reference the caller holds.
    void Attach(IUnknown* object) noexcept { *this = CDbStreamRef(object, false); }

private:
    CDbStreamRef(IUnknown* object, bool) noexcept : m_object(object) {}
    IUnknown* m_object = nullptr;
};

// The value type and empty value of each field type.
template <int type>
struct DbFieldKind;
template <>
struct DbFieldKind<FieldInteger> {
    using value_type = int;
    static value_type Empty() { return 0; }
};
template <>
struct DbFieldKind<FieldDateTime> {
    using value_type = _time_t;
    static value_type Empty() { return _time_t(0LL); }
};
template <>
struct DbFieldKind<FieldText> {
    using value_type = _bstr_t;
    static value_type Empty() { return _bstr_t(); }
};
template <>
struct DbFieldKind<FieldBlob> {
    using value_type = std::string; // raw bytes
    static value_type Empty() { return std::string(); }
};
template <>
struct DbFieldKind<FieldBoolean> {
    using value_type = bool;
    static value_type Empty() { return false; }
};
template <>
struct DbFieldKind<FieldLongInteger> {
    using value_type = long long;
    static value_type Empty() { return 0; }
};
template <>
struct DbFieldKind<FieldString> : DbFieldKind<FieldText> {};
template <>
struct DbFieldKind<FieldBinary> : DbFieldKind<FieldBlob> {};
template <>
struct DbFieldKind<FieldBlobStream> {
    using value_type = CDbStreamRef;
    static value_type Empty() { return CDbStreamRef(); }
};
template <>
struct DbFieldKind<FieldUnsignedInteger> {
    using value_type = ULONG; // 32 bits, as on Windows
    static value_type Empty() { return 0; }
};

// The common interface of every field: a virtual destructor, so that a
// command can own the fields it made, and a query every field answers with 0.
class IDbFieldCommon {
public:
    virtual ~IDbFieldCommon() = default;
    virtual int GetFieldFlags() const { return 0; }
};

// The value holder: for <1> the null flag, then the value.
template <int type, int N>
class CDbFieldValue;

template <int type>
class CDbFieldValue<type, 0> {
public:
    using value_type = typename DbFieldKind<type>::value_type;
    static constexpr int Type = type;

    CDbFieldValue() : m_value(DbFieldKind<type>::Empty()) {}

    // Where the bindings read and write.
    value_type* ValueAddress() noexcept { return &m_value; }
    bool* NullFlagAddress() noexcept { return nullptr; }

protected:
    value_type m_value;
};

template <int type>
class CDbFieldValue<type, 1> {
public:
    using value_type = typename DbFieldKind<type>::value_type;
    static constexpr int Type = type;

    CDbFieldValue() : m_null(true), m_value(DbFieldKind<type>::Empty()) {}

    value_type* ValueAddress() noexcept { return &m_value; }
    bool* NullFlagAddress() noexcept { return &m_null; }

protected:
    bool m_null;
    value_type m_value;
};

// The null state's rules: whether the form keeps a flag at all.
template <int N>
class CDbFieldStatus {
    static_assert(N == 0 || N == 1, "a field is nullable (1) or not (0)");

public:
    static constexpr bool Nullable = N == 1;
};

template <int type, int N>
class CDbField : public IDbFieldCommon, public CDbFieldValue<type, N>, public CDbFieldStatus<N> {
public:
    using value_type = typename CDbFieldValue<type, N>::value_type;

    CDbField() = default;
    // A field made with a value is not null.
    explicit CDbField(value_type const& value) { SetValue(value); }

    value_type GetValue() const { return IsNull() ? DbFieldKind<type>::Empty() : this->m_value; }
    void SetValue(value_type const& value)
    {
        this->m_value = value;
        if constexpr (N == 1)
            this->m_null = false;
    }
    bool IsNull() const noexcept
    {
        if constexpr (N == 1)
            return this->m_null;
        else
            return false;
    }
    // Keeps the stored value; only reading it changes.
    void SetNull() noexcept
    {
        if constexpr (N == 1)
            this->m_null = true;
    }
};

template <int N>
class CDbFieldInteger : public CDbField<FieldInteger, N> {
public:
    using CDbField<FieldInteger, N>::CDbField;
};
template <int N>
class CDbFieldDateTime : public CDbField<FieldDateTime, N> {
public:
    using CDbField<FieldDateTime, N>::CDbField;
};
template <int N>
class CDbFieldText : public CDbField<FieldText, N> {
public:
    using CDbField<FieldText, N>::CDbField;
};
template <int N>
class CDbFieldBlob : public CDbField<FieldBlob, N> {
public:
    using CDbField<FieldBlob, N>::CDbField;
};
template <int N>
class CDbFieldBoolean : public CDbField<FieldBoolean, N> {
public:
    using CDbField<FieldBoolean, N>::CDbField;
};
template <int N>
class CDbFieldLongInteger : public CDbField<FieldLongInteger, N> {
public:
    using CDbField<FieldLongInteger, N>::CDbField;
};
template <int N>
class CDbFieldString : public CDbField<FieldString, N> {
public:
    using CDbField<FieldString, N>::CDbField;
};
template <int N>
class CDbFieldBinary : public CDbField<FieldBinary, N> {
public:
    using CDbField<FieldBinary, N>::CDbField;
};
// No caller binds streams; the kind exists so that every binder has its field.
template <int N>
class CDbFieldBlobStream : public CDbField<FieldBlobStream, N> {
public:
    using CDbField<FieldBlobStream, N>::CDbField;
};
template <int N>
class CDbFieldUnsignedInteger : public CDbField<FieldUnsignedInteger, N> {
public:
    using CDbField<FieldUnsignedInteger, N>::CDbField;
};

} // namespace dbc
