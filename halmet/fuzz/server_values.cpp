// Server value texts into the layer's typed values: the first byte picks the
// decoder (and the binding type of a conversion), the rest is the value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pg_convert.h"
#include "pg_values.h"
#include "pg_text.h"
#include "platform/task_memory.h"
#include "platform/utf16.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string const text(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 8) {
    case 0: {
        std::int64_t value = 0;
        if (oledb::DecodeInteger(text, INT32_MIN, INT32_MAX, value) == oledb::DecodeStatus::Ok &&
            (value < INT32_MIN || value > INT32_MAX))
            __builtin_trap();
        break;
    }
    case 1: {
        bool value = false;
        oledb::DecodeBoolean(text, value);
        break;
    }
    case 2: {
        DBTIMESTAMP ts{};
        if (oledb::DecodeTimestamp(text, ts) == oledb::DecodeStatus::Ok) {
            // A decoded value is one the encoder can write back.
            if (!oledb::EncodeTimestamp(ts))
                __builtin_trap();
        }
        break;
    }
    case 3: {
        std::vector<std::uint8_t> bytes;
        if (oledb::DecodeBytea(text, bytes) == oledb::DecodeStatus::Ok) {
            std::string const hex = oledb::EncodeBytea(bytes.data(), bytes.size());
            std::vector<std::uint8_t> again;
            if (oledb::DecodeBytea(hex, again) != oledb::DecodeStatus::Ok || again != bytes)
                __builtin_trap();
        }
        break;
    }
    default: {
        // A conversion into a binding's slot, as GetData makes it.
        static DBTYPE const types[] = {DBTYPE_I4, DBTYPE_BSTR, DBTYPE_BYTES | DBTYPE_BYREF, DBTYPE_WSTR};
        static unsigned const serverTypes[] = {oledb::pgtype::kInt4, oledb::pgtype::kText, oledb::pgtype::kBytea,
                                               oledb::pgtype::kBool, oledb::pgtype::kTimestamp};
        DBBINDING b{};
        b.iOrdinal = 1;
        b.obValue = 0;
        b.obLength = 24;
        b.obStatus = 32;
        b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
        b.wType = types[data[0] % 4];
        b.cbMaxLen = 24;
        alignas(8) BYTE slot[40] = {};
        unsigned const serverType = serverTypes[(data[0] / 4) % 5];
        DBSTATUS const s = oledb::StoreValue(b, slot, text.data(), text.size(), false, serverType);
        if (s == DBSTATUS_S_OK && b.wType == DBTYPE_BSTR) {
            BSTR value;
            std::memcpy(&value, slot, sizeof value);
            // Text comes as the one conversion gives it, whichever way it took.
            if (serverType == oledb::pgtype::kText &&
                std::u16string(reinterpret_cast<char16_t const*>(value), ::SysStringLen(value)) !=
                    platform::ToUtf16(oledb::WideFromUtf8(text)))
                __builtin_trap();
            ::SysFreeString(value);
        } else if (s == DBSTATUS_S_OK && b.wType == (DBTYPE_BYTES | DBTYPE_BYREF)) {
            void* block;
            std::memcpy(&block, slot, sizeof block);
            ::CoTaskMemFree(block);
        }
        break;
    }
    }
    return 0;
}
