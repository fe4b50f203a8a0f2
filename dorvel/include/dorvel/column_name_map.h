#pragma once
// The name maps through which statement builders learn what a record set or
// a record writer calls its fields.

#include <cstdint>
#include <string>

namespace Dorvel::sql_genarate_helper {

// A record set's columns: the column text (a column, a list of columns, a
// function call, a condition or an ordering) for a request field key or a
// field name, or null when the map has none. The text stays valid while the
// map lives unchanged; callers copy it at once. Maps are never deleted
// through this interface.
class IColumnNameMap {
public:
    virtual wchar_t const* GetColumnName(std::wstring const& name) const = 0;
    wchar_t const* Find(std::wstring const& name) const { return GetColumnName(name); }

protected:
    IColumnNameMap() = default;
    IColumnNameMap(IColumnNameMap const&) = default;
    IColumnNameMap& operator=(IColumnNameMap const&) = default;
    ~IColumnNameMap() = default;
};

// A record writer's procedure parameters: the position of a field among the
// procedure's variable parameters, or -1 when it has none for it.
class IParamNameMap {
public:
    virtual std::int32_t GetParamIndex(std::wstring const& name) const = 0;
    std::int32_t Find(std::wstring const& name) const { return GetParamIndex(name); }

protected:
    IParamNameMap() = default;
    IParamNameMap(IParamNameMap const&) = default;
    IParamNameMap& operator=(IParamNameMap const&) = default;
    ~IParamNameMap() = default;
};

} // namespace Dorvel::sql_genarate_helper
