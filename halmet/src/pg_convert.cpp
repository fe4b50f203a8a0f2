#include "pg_convert.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "pg_text.h"
#include "pg_values.h"
#include "platform/task_memory.h"

namespace oledb {
namespace {

template <class T>
T ReadAt(BYTE const* data, DBBYTEOFFSET offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof value);
    return value;
}

template <class T>
void WriteAt(BYTE* data, DBBYTEOFFSET offset, T const& value)
{
    std::memcpy(data + offset, &value, sizeof value);
}

class ByteStream final : public IStream {
public:
    explicit ByteStream(std::string bytes) : m_bytes(std::move(bytes)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *object = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG const n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override
    {
        if (!buffer && bytes)
            return E_POINTER;
        std::size_t const n = std::min<std::size_t>(bytes, m_bytes.size() - m_position);
        if (n)
            std::memcpy(buffer, m_bytes.data() + m_position, n);
        m_position += n;
        if (read)
            *read = static_cast<ULONG>(n);
        return n < bytes ? S_FALSE : S_OK;
    }
    HRESULT Write(void const*, ULONG, ULONG*) override { return E_ACCESSDENIED; }
    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return E_POINTER;
        *stat = STATSTG{nullptr, 2, m_bytes.size()};
        return S_OK;
    }

private:
    ~ByteStream() = default;
    std::atomic<ULONG> m_refs{1};
    std::string const m_bytes;
    std::size_t m_position = 0;
};

DBSTATUS FromDecode(DecodeStatus s)
{
    switch (s) {
    case DecodeStatus::Ok:
        return DBSTATUS_S_OK;
    case DecodeStatus::Overflow:
        return DBSTATUS_E_DATAOVERFLOW;
    default:
        return DBSTATUS_E_CANTCONVERTVALUE;
    }
}

// The value as an integer in range, booleans as 0 and 1.
DBSTATUS IntegerValue(std::string_view text, unsigned serverType, std::int64_t minimum, std::int64_t maximum,
                      std::int64_t& value)
{
    if (serverType == pgtype::kBool) {
        bool b = false;
        DBSTATUS const s = FromDecode(DecodeBoolean(text, b));
        value = b ? 1 : 0;
        return s;
    }
    return FromDecode(DecodeInteger(text, minimum, maximum, value));
}

// The bytes a value stands for: a bytea decoded, anything else its text.
DBSTATUS BytesValue(std::string_view text, unsigned serverType, std::string& bytes)
{
    if (serverType != pgtype::kBytea) {
        bytes.assign(text);
        return DBSTATUS_S_OK;
    }
    std::vector<std::uint8_t> decoded;
    DBSTATUS const s = FromDecode(DecodeBytea(text, decoded));
    bytes.assign(decoded.begin(), decoded.end());
    return s;
}

std::string TextOfInteger(long long value) { return std::to_string(value); }

} // namespace

bool IsSupportedBindingType(DBTYPE type)
{
    switch (type) {
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_UI4:
    case DBTYPE_I8:
    case DBTYPE_BOOL:
    case DBTYPE_BSTR:
    case DBTYPE_WSTR:
    case DBTYPE_BYTES:
    case DBTYPE_BYTES | DBTYPE_BYREF:
    case DBTYPE_DBTIMESTAMP:
    case DBTYPE_IUNKNOWN:
        return true;
    default:
        return false;
    }
}

DBTYPE ColumnType(unsigned serverType)
{
    switch (serverType) {
    case pgtype::kBool:
        return DBTYPE_BOOL;
    case pgtype::kBytea:
        return DBTYPE_BYTES;
    case pgtype::kInt2:
        return DBTYPE_I2;
    case pgtype::kInt4:
        return DBTYPE_I4;
    case pgtype::kInt8:
        return DBTYPE_I8;
    case pgtype::kOid:
        return DBTYPE_UI4;
    case pgtype::kNumeric:
        return DBTYPE_NUMERIC;
    case pgtype::kDate:
    case pgtype::kTimestamp:
    case pgtype::kTimestampTz:
        return DBTYPE_DBTIMESTAMP;
    default:
        return DBTYPE_WSTR;
    }
}

DBSTATUS StoreValue(DBBINDING const& b, BYTE* data, char const* text, std::size_t length, bool isNull,
                    unsigned serverType)
{
    std::string_view const value(text ? text : "", text ? length : 0);
    DBSTATUS status = DBSTATUS_S_OK;
    DBLENGTH valueLength = 0;
    BYTE* const at = data + b.obValue;
    bool const wantValue = (b.dwPart & DBPART_VALUE) != 0;
    if (isNull) {
        status = DBSTATUS_S_ISNULL;
    } else {
        switch (b.wType) {
        case DBTYPE_I2:
        case DBTYPE_I4:
        case DBTYPE_UI4:
        case DBTYPE_I8: {
            std::int64_t n = 0;
            std::int64_t const lo = b.wType == DBTYPE_I2    ? INT16_MIN
                                    : b.wType == DBTYPE_I4  ? INT32_MIN
                                    : b.wType == DBTYPE_UI4 ? 0
                                                            : INT64_MIN;
            std::int64_t const hi = b.wType == DBTYPE_I2    ? INT16_MAX
                                    : b.wType == DBTYPE_I4  ? INT32_MAX
                                    : b.wType == DBTYPE_UI4 ? static_cast<std::int64_t>(UINT32_MAX)
                                                            : INT64_MAX;
            status = IntegerValue(value, serverType, lo, hi, n);
            if (status == DBSTATUS_S_OK && wantValue) {
                if (b.wType == DBTYPE_I2)
                    WriteAt(data, b.obValue, static_cast<std::int16_t>(n));
                else if (b.wType == DBTYPE_I4)
                    WriteAt(data, b.obValue, static_cast<std::int32_t>(n));
                else if (b.wType == DBTYPE_UI4)
                    WriteAt(data, b.obValue, static_cast<std::uint32_t>(n));
                else
                    WriteAt(data, b.obValue, n);
            }
            valueLength = b.wType == DBTYPE_I2 ? 2 : b.wType == DBTYPE_I8 ? 8 : 4;
            break;
        }
        case DBTYPE_BOOL: {
            std::int64_t n = 0;
            status = IntegerValue(value, serverType, INT64_MIN, INT64_MAX, n);
            if (status == DBSTATUS_S_OK && wantValue)
                WriteAt<VARIANT_BOOL>(data, b.obValue, n ? VARIANT_BOOL(-1) : VARIANT_BOOL(0));
            valueLength = sizeof(VARIANT_BOOL);
            break;
        }
        case DBTYPE_DBTIMESTAMP: {
            DBTIMESTAMP ts{};
            status = FromDecode(DecodeTimestamp(value, ts));
            if (status == DBSTATUS_S_OK && wantValue)
                WriteAt(data, b.obValue, ts);
            valueLength = sizeof ts;
            break;
        }
        case DBTYPE_BSTR: {
            if (wantValue && serverType != pgtype::kBool && AsciiOnly(value)) {
                // Straight into the string: no conversion, no copy between.
                BSTR const s = platform::SysAllocUnits(static_cast<UINT>(value.size()));
                if (!s) {
                    status = DBSTATUS_E_CANTCREATE;
                } else {
                    for (std::size_t i = 0; i < value.size(); ++i)
                        s[i] = static_cast<OLECHAR>(value[i]);
                    WriteAt(data, b.obValue, s);
                }
                valueLength = sizeof(BSTR);
                break;
            }
            std::u16string const units = serverType == pgtype::kBool ? std::u16string(value == "t" ? u"1" : u"0")
                                                                     : Utf16FromUtf8(value);
            if (wantValue) {
                BSTR const s = ::SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
                if (!s)
                    status = DBSTATUS_E_CANTCREATE;
                else
                    WriteAt(data, b.obValue, s);
            }
            valueLength = sizeof(BSTR);
            break;
        }
        case DBTYPE_WSTR: {
            std::u16string const units = Utf16FromUtf8(value);
            valueLength = units.size() * 2;
            if (wantValue) {
                std::size_t const room = b.cbMaxLen >= 2 ? (b.cbMaxLen - 2) / 2 : 0;
                std::size_t const n = std::min(room, units.size());
                if (b.cbMaxLen >= 2) {
                    std::memcpy(at, units.data(), n * 2);
                    std::memset(at + n * 2, 0, 2);
                }
                if (n < units.size())
                    status = DBSTATUS_S_TRUNCATED;
            }
            break;
        }
        case DBTYPE_BYTES:
        case DBTYPE_BYTES | DBTYPE_BYREF: {
            std::string bytes;
            status = BytesValue(value, serverType, bytes);
            valueLength = bytes.size();
            if (status == DBSTATUS_S_OK && wantValue) {
                if (b.wType & DBTYPE_BYREF) {
                    void* const block = ::CoTaskMemAlloc(bytes.empty() ? 1 : bytes.size());
                    if (!block)
                        status = DBSTATUS_E_CANTCREATE;
                    else {
                        if (!bytes.empty())
                            std::memcpy(block, bytes.data(), bytes.size());
                        WriteAt(data, b.obValue, block);
                    }
                } else {
                    std::size_t const n = std::min<std::size_t>(b.cbMaxLen, bytes.size());
                    std::memcpy(at, bytes.data(), n);
                    if (n < bytes.size())
                        status = DBSTATUS_S_TRUNCATED;
                }
            }
            break;
        }
        case DBTYPE_IUNKNOWN: {
            std::string bytes;
            status = BytesValue(value, serverType, bytes);
            valueLength = bytes.size();
            if (status == DBSTATUS_S_OK && wantValue)
                WriteAt<IUnknown*>(data, b.obValue, static_cast<IUnknown*>(CreateByteStream(std::move(bytes))));
            break;
        }
        default:
            status = DBSTATUS_E_BADACCESSOR;
            break;
        }
    }
    if (b.dwPart & DBPART_LENGTH)
        WriteAt<DBLENGTH>(data, b.obLength, status == DBSTATUS_S_OK || status == DBSTATUS_S_TRUNCATED ? valueLength : 0);
    if (b.dwPart & DBPART_STATUS)
        WriteAt<DBSTATUS>(data, b.obStatus, status);
    return status;
}

bool LoadParameter(DBBINDING const& b, BYTE const* data, std::optional<std::string>& value)
{
    value.reset();
    if (b.dwPart & DBPART_STATUS) {
        DBSTATUS const status = ReadAt<DBSTATUS>(data, b.obStatus);
        if (status == DBSTATUS_S_ISNULL)
            return true;
        if (status != DBSTATUS_S_OK)
            return false;
    }
    if (!(b.dwPart & DBPART_VALUE))
        return false;
    bool const haveLength = (b.dwPart & DBPART_LENGTH) != 0;
    DBLENGTH const length = haveLength ? ReadAt<DBLENGTH>(data, b.obLength) : 0;
    switch (b.wType) {
    case DBTYPE_I2:
        value = TextOfInteger(ReadAt<std::int16_t>(data, b.obValue));
        return true;
    case DBTYPE_I4:
        value = TextOfInteger(ReadAt<std::int32_t>(data, b.obValue));
        return true;
    case DBTYPE_UI4:
        value = TextOfInteger(ReadAt<std::uint32_t>(data, b.obValue));
        return true;
    case DBTYPE_I8:
        value = TextOfInteger(ReadAt<std::int64_t>(data, b.obValue));
        return true;
    case DBTYPE_BOOL:
        value = ReadAt<VARIANT_BOOL>(data, b.obValue) ? "true" : "false";
        return true;
    case DBTYPE_DBTIMESTAMP: {
        auto text = EncodeTimestamp(ReadAt<DBTIMESTAMP>(data, b.obValue));
        if (!text)
            return false;
        value = std::move(*text);
        return true;
    }
    case DBTYPE_BSTR: {
        BSTR const s = ReadAt<BSTR>(data, b.obValue);
        if (!s)
            return true; // a null BSTR is SQL NULL
        value = Utf8(std::u16string_view(s, ::SysStringLen(s)));
        return true;
    }
    case DBTYPE_WSTR: {
        auto const* units = reinterpret_cast<char16_t const*>(data + b.obValue);
        std::size_t count = 0;
        if (haveLength)
            count = static_cast<std::size_t>(length / 2);
        else
            while (count * 2 + 2 <= b.cbMaxLen && units[count])
                ++count;
        std::u16string text(count, u'\0');
        std::memcpy(text.data(), units, count * 2);
        value = Utf8(text);
        return true;
    }
    case DBTYPE_BYTES:
    case DBTYPE_BYTES | DBTYPE_BYREF: {
        BYTE const* bytes = (b.wType & DBTYPE_BYREF) ? ReadAt<BYTE const*>(data, b.obValue) : data + b.obValue;
        std::size_t const n = static_cast<std::size_t>(haveLength ? length : b.cbMaxLen);
        if (!bytes && n)
            return false;
        value = EncodeBytea(bytes, n);
        return true;
    }
    case DBTYPE_IUNKNOWN: {
        IUnknown* const object = ReadAt<IUnknown*>(data, b.obValue);
        if (!object)
            return true;
        ISequentialStream* stream = nullptr;
        if (FAILED(object->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) || !stream)
            return false;
        std::string bytes;
        char buffer[8192];
        bool ok = true;
        for (;;) {
            ULONG read = 0;
            HRESULT const hr = stream->Read(buffer, sizeof buffer, &read);
            if (FAILED(hr)) {
                ok = false;
                break;
            }
            bytes.append(buffer, read);
            if (read == 0 || hr == S_FALSE)
                break;
        }
        stream->Release();
        // The reference in the buffer passed to the provider, which is done with it.
        object->Release();
        if (!ok)
            return false;
        value = EncodeBytea(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        return true;
    }
    default:
        return false;
    }
}

IStream* CreateByteStream(std::string bytes) { return new ByteStream(std::move(bytes)); }

} // namespace oledb
