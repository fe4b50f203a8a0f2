// The typed field bindings: per type, how the caller's value reaches the
// buffer slot and comes back.

#include "sql_field.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "dbc/exceptions.h"
#include "dbc/types.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "platform/task_memory.h"

namespace halmet {
namespace {

using namespace dbc;

// The slot is raw bytes, so the value is copied out rather than read through a cast pointer, which
// would break the aliasing rules. T must be trivially copyable; here it is a number, a pointer or
// a DBTIMESTAMP.
template <class T>
T ReadAs(void const* at) noexcept
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <class T>
void WriteAs(void* at, T const& value) noexcept
{
    std::memcpy(at, &value, sizeof value);
}

// A null _bstr_t becomes an empty string, since building a std::wstring from a null pointer is
// undefined.
std::wstring WideOf(_bstr_t const& text)
{
    if (!text)
        return std::wstring();
    return std::wstring(static_cast<wchar_t const*>(text));
}

// Stops integer and text conversion of blobs, binaries and streams. Being noreturn, it lets those
// branches end without a return value.
[[noreturn]] void NotAScalar() { throw CDbLibraryException(LibError::UnsupportedValueKind); }

// The empty text a type-7 parameter without text sends: one BSTR for the process.
BSTR EmptyString()
{
    // Static because Store hands out the bare pointer: the text must still exist when the slot is
    // read.
    static _bstr_t const empty(L"");
    return empty.GetBSTR();
}

// The byte count the stream reports through Stat; 0 for a null object, one without IStream, or a
// failed Stat. STATFLAG_NONAME spares a name string that would have to be freed here.
unsigned long long StreamSize(IUnknown* object)
{
    if (!object)
        return 0;
    IStream* stream = nullptr;
    if (FAILED(object->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))) || !stream)
        return 0;
    STATSTG stat{};
    unsigned long long size = 0;
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)))
        size = stat.cbSize;
    stream->Release();
    return size;
}

// UTC calendar arithmetic of our own: the utility library's conversions, as
// Windows' own, refuse times before 1970, which a database column holds
// like any other.
DBTIMESTAMP TimeStampOf(long long seconds)
{
    using namespace std::chrono;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1: days 0
    // and rest -1 become day -1 and rest 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    year_month_day const date{sys_days{std::chrono::days{days}}};
    DBTIMESTAMP ts{};
    ts.year = static_cast<SHORT>(static_cast<int>(date.year()));
    ts.month = static_cast<USHORT>(static_cast<unsigned>(date.month()));
    ts.day = static_cast<USHORT>(static_cast<unsigned>(date.day()));
    ts.hour = static_cast<USHORT>(rest / 3600);
    ts.minute = static_cast<USHORT>(rest / 60 % 60);
    ts.second = static_cast<USHORT>(rest % 60);
    ts.fraction = 0;
    return ts;
}

// The fraction is dropped.
long long SecondsOf(DBTIMESTAMP const& ts)
{
    using namespace std::chrono;
    year_month_day const date{year{ts.year}, month{ts.month}, day{ts.day}};
    long long const days = sys_days{date}.time_since_epoch().count();
    return days * 86400 + ts.hour * 3600LL + ts.minute * 60LL + ts.second;
}

} // namespace

DBTIMESTAMP TimeStampOfSeconds(long long seconds) { return TimeStampOf(seconds); }

// Must match LayoutSlot, or the words land elsewhere than the accessor expects. A 4-byte value at
// offset 16 ends at 20, so its length word is at 24; a 16-byte value there ends at 32, already a
// multiple of 8.
DBLENGTH* LengthWordOf(void* value, std::uint64_t size) noexcept
{
    auto const address = reinterpret_cast<std::uintptr_t>(value);
    return reinterpret_cast<DBLENGTH*>(RoundUp(address + size, 8));
}

// The cast to std::byte makes the 8 count bytes, not DBLENGTH elements. In the 4-byte example the
// status word is at 32.
DBSTATUS* StatusWordOf(void* value, std::uint64_t size) noexcept
{
    return reinterpret_cast<DBSTATUS*>(reinterpret_cast<std::byte*>(LengthWordOf(value, size)) + 8);
}

// Throws before ReadValue reaches Load, so neither the field nor the slot's value is touched. The
// constant true lets ReadValue treat both null rules alike.
bool CSqlFieldStatus<0>::ReadStatus(DBSTATUS status) const
{
    if (status != DBSTATUS_S_OK)
        throw CDbLibraryException(LibError::NullInNonNullField);
    return true;
}

// Wide values keep their low 32 bits: a long integer of 4294967297 comes back as 1.
template <int type>
int CSqlFieldValue<type>::Integer() const
{
    if constexpr (type == FieldInteger)
        return *m_value;
    else if constexpr (type == FieldUnsignedInteger)
        return static_cast<int>(*m_value);
    else if constexpr (type == FieldDateTime || type == FieldLongInteger)
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<long long>(*m_value)));
    else if constexpr (type == FieldText || type == FieldString)
        return wtoi(WideOf(*m_value));
    else if constexpr (type == FieldBoolean)
        return *m_value ? 1 : 0;
    else
        NotAScalar();
}

template <int type>
_bstr_t CSqlFieldValue<type>::Text() const
{
    if constexpr (type == FieldInteger || type == FieldUnsignedInteger)
        return _bstr_t(itow(static_cast<int>(*m_value), 10).c_str());
    else if constexpr (type == FieldDateTime)
        return _bstr_t(m_value->ctime().c_str());
    else if constexpr (type == FieldText || type == FieldString)
        return *m_value;
    else if constexpr (type == FieldBoolean)
        return _bstr_t(*m_value ? L"1" : L"0");
    else if constexpr (type == FieldLongInteger)
        return _bstr_t(i64tow(*m_value, 10).c_str());
    else
        NotAScalar();
}

// The number written to the length word. For texts it is the 8 bytes of the pointer in the slot,
// not the text's length; for blobs and binaries it is the size of the data pointed to.
template <int type>
unsigned long long CSqlFieldValue<type>::Length() const
{
    if constexpr (type == FieldInteger || type == FieldUnsignedInteger || type == FieldBoolean)
        return 4;
    else if constexpr (type == FieldDateTime)
        return 16;
    else if constexpr (type == FieldText || type == FieldString || type == FieldLongInteger)
        return 8;
    else if constexpr (type == FieldBlob || type == FieldBinary)
        return m_value->size();
    else
        return StreamSize(m_value->get());
}

template <int type>
void CSqlFieldValue<type>::Store(void* area) const
{
    if constexpr (type == FieldInteger || type == FieldUnsignedInteger) {
        WriteAs(area, *m_value);
    } else if constexpr (type == FieldDateTime) {
        WriteAs(area, TimeStampOf(static_cast<long long>(*m_value)));
    } else if constexpr (type == FieldText) {
        // A field without text sends a null pointer here, unlike FieldString below. Either way the
        // BSTR stays the field's own, so the field must not change until the slot has been read.
        WriteAs<BSTR>(area, m_value->GetBSTR());
    } else if constexpr (type == FieldString) {
        BSTR const text = m_value->GetBSTR();
        WriteAs<BSTR>(area, text ? text : EmptyString());
    } else if constexpr (type == FieldBlob || type == FieldBinary) {
        // By reference: the bytes stay in the caller's field.
        WriteAs<BYTE const*>(area, reinterpret_cast<BYTE const*>(m_value->data()));
    } else if constexpr (type == FieldBoolean) {
        // Widened to four bytes, because the boolean is bound as DBTYPE_I4.
        WriteAs<std::int32_t>(area, *m_value ? 1 : 0);
    } else if constexpr (type == FieldLongInteger) {
        WriteAs<long long>(area, *m_value);
    } else {
        // The reference passes to the provider, which releases it after reading.
        ISequentialStream* stream = nullptr;
        // QueryInterface adds the reference that is handed over, so the field keeps its own. A
        // null object, or one without ISequentialStream, stores a null pointer.
        if (IUnknown* const object = m_value->get())
            if (FAILED(object->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))))
                stream = nullptr;
        WriteAs<IUnknown*>(area, stream);
    }
}

// Call it only for a slot whose status is OK, and once per fill: BSTRs, blob blocks and objects
// change owner or are freed here, and the slot keeps the stale pointer.
template <int type>
void CSqlFieldValue<type>::Load(void* area, DBLENGTH const* lengthWord)
{
    if constexpr (type == FieldInteger || type == FieldUnsignedInteger) {
        *m_value = ReadAs<value_type>(area);
    } else if constexpr (type == FieldDateTime) {
        *m_value = _time_t(SecondsOf(ReadAs<DBTIMESTAMP>(area)));
    } else if constexpr (type == FieldText || type == FieldString) {
        // The field takes over the provider's BSTR.
        m_value->Attach(ReadAs<BSTR>(area));
    } else if constexpr (type == FieldBlob || type == FieldBinary) {
        void* const block = ReadAs<void*>(area);
        // Only the low 32 bits of the length word count, taken as signed; 0x80000000 and above
        // turn negative and read as empty.
        auto const count = static_cast<std::int32_t>(static_cast<std::uint32_t>(*lengthWord));
        // Cleared first, so a null block or a zero length leaves the field empty instead of
        // holding the previous row's bytes.
        m_value->clear();
        if (block && count > 0)
            m_value->assign(static_cast<char const*>(block), static_cast<std::size_t>(count));
        ::CoTaskMemFree(block);
    } else if constexpr (type == FieldBoolean) {
        *m_value = ReadAs<std::int32_t>(area) != 0;
    } else if constexpr (type == FieldLongInteger) {
        *m_value = ReadAs<long long>(area);
    } else {
        IUnknown* const object = ReadAs<IUnknown*>(area);
        ISequentialStream* stream = nullptr;
        if (object && FAILED(object->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))))
            stream = nullptr;
        // The field takes the reference QueryInterface added, and the slot's own is released after
        // it. A null stream leaves the field empty.
        m_value->Attach(stream);
        if (object)
            object->Release();
    }
}

// The status decides first: for a null value the method returns with the value area and length
// word as they were.
template <int type, int N>
void CSqlField<type, N>::WriteValue(void* value)
{
    unsigned long long const size = GetSize();
    if (!this->WriteStatus(StatusWordOf(value, size)))
        return;
    this->Store(value);
    WriteLength(LengthWordOf(value, size));
}

// ReadStatus updates the null flag, if there is one, before anything is loaded; on null the
// pointer in the slot is not read.
template <int type, int N>
void CSqlField<type, N>::ReadValue(void* value)
{
    unsigned long long const size = GetSize();
    if (!this->ReadStatus(*StatusWordOf(value, size)))
        return;
    this->Load(value, LengthWordOf(value, size));
}

template <int type, int N>
void CSqlField<type, N>::WriteLength(void* lengthWord)
{
    WriteAs<DBLENGTH>(lengthWord, this->Length());
}

// Texts count characters here, not bytes, and a stream gives the 8 bytes of its pointer without
// being asked for its size.
template <int type, int N>
unsigned long long CSqlField<type, N>::GetMaxLength()
{
    if constexpr (type == FieldText || type == FieldString)
        return this->m_value->length();
    else if constexpr (type == FieldBlob || type == FieldBinary)
        return this->m_value->size();
    else if constexpr (type == FieldBlobStream)
        return 8;
    else
        return this->Length();
}

// The direction is tested as a bit, so input combined with output is refused too. FieldBinary
// passes, since Load can read it back.
template <int type, int N>
CSqlNamedParameter<type, N>::CSqlNamedParameter(value_type* value, bool* nullFlag, ULONG direction)
    : CSqlField<type, N>(value, nullFlag, direction, SqlFieldShape<type>::Type, SqlFieldShape<type>::Size)
{
    // Nothing reads a blob or a stream back from the parameter buffer.
    if constexpr (type == FieldBlob || type == FieldBlobStream)
        if (direction & DBPARAMIO_OUTPUT)
            throw CDbLibraryException(LibError::OutputNotAllowed);
}

// The base gets size 0, which is never used: the overrides of GetSize and GetAlignment replace
// both readers of m_size.
template <int N>
CSqlParameterStringWSTR<N>::CSqlParameterStringWSTR(value_type* value, bool* nullFlag, ULONG direction)
    : CSqlField<FieldString, N>(value, nullFlag, direction, DBTYPE_WSTR, 0)
{
    if (direction & DBPARAMIO_OUTPUT)
        throw CDbLibraryException(LibError::OutputNotAllowed);
}

// Two bytes per UTF-16 unit, without a terminator: "abc" gives 6, putting the length word at
// offset 8 and the status at 16. It follows the current text, so the text must keep its length
// from the layout of the buffer until WriteValue.
template <int N>
unsigned long long CSqlParameterStringWSTR<N>::GetSize()
{
    return 2ull * this->m_value->length();
}

template <int N>
void CSqlParameterStringWSTR<N>::WriteValue(void* value)
{
    unsigned long long const size = GetSize();
    if (!this->WriteStatus(StatusWordOf(value, size)))
        return;
    // Without a BSTR there is nothing to copy and the length word becomes 0, so the provider gets
    // an empty text, not null.
    if (BSTR const text = this->m_value->GetBSTR())
        std::memcpy(value, text, size);
    WriteLength(LengthWordOf(value, size));
}

// The base version would write 8, the size of a pointer, but here the characters themselves are in
// the slot.
template <int N>
void CSqlParameterStringWSTR<N>::WriteLength(void* lengthWord)
{
    WriteAs<DBLENGTH>(lengthWord, GetSize());
}

// The member bodies live in this file, so other files can link only against the combinations
// instantiated here. A new field type needs a line below and a SqlFieldShape. Each instantiation
// compiles all members, so every conversion must have a branch that fits the type.
#define HALMET_FIELD_TYPE(type)                                                                                      \
    template class CSqlFieldValue<type>;                                                                             \
    template class CSqlField<type, 0>;                                                                               \
    template class CSqlField<type, 1>;                                                                               \
    template class CSqlNamedParameter<type, 0>;                                                                      \
    template class CSqlNamedParameter<type, 1>;

HALMET_FIELD_TYPE(FieldInteger)
HALMET_FIELD_TYPE(FieldDateTime)
HALMET_FIELD_TYPE(FieldText)
HALMET_FIELD_TYPE(FieldBlob)
HALMET_FIELD_TYPE(FieldBoolean)
HALMET_FIELD_TYPE(FieldLongInteger)
HALMET_FIELD_TYPE(FieldString)
HALMET_FIELD_TYPE(FieldBinary)
HALMET_FIELD_TYPE(FieldBlobStream)
HALMET_FIELD_TYPE(FieldUnsignedInteger)
#undef HALMET_FIELD_TYPE

template class CSqlParameterStringWSTR<0>;
template class CSqlParameterStringWSTR<1>;

} // namespace halmet
