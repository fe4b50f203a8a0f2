#pragma once
// Moving values between buffers described by bindings and the server's text
// form: result columns and output parameters into a consumer's buffer, input
// parameters out of it.

#include <optional>
#include <string>

#include "oledb.h"

namespace oledb {

// PostgreSQL type identities the layer tells apart.
namespace pgtype {
inline constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
                          kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
                          kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;
}

// The binding types the layer converts to and from.
bool IsSupportedBindingType(DBTYPE type);

// The OLE DB type reported for a column of that server type.
DBTYPE ColumnType(unsigned serverType);

// Stores one server value (text form, or NULL) into the binding's parts of
// data; the status it stored. Values that pass to the consumer (BSTR, byte
// blocks, streams) are allocated only when the status is success.
DBSTATUS StoreValue(DBBINDING const& binding, BYTE* data, char const* text, std::size_t length, bool isNull,
                    unsigned serverType);

// Reads a parameter's value as the server's text form: nullopt in value for
// NULL. False when the value cannot be read (bad status or type, a stream
// that fails).
bool LoadParameter(DBBINDING const& binding, BYTE const* data, std::optional<std::string>& value);

// A read-only stream over a copy of the bytes (reference count 1).
IStream* CreateByteStream(std::string bytes);

} // namespace oledb
