#pragma once
// Records as the database access library moves them: the caller's record
// that a writer reads field by field, the record read back from a select, and
// the metadata that describes a record's fields.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Dorvel {

// One field of record metadata. Type codes: 0 string, 1 32-bit integer,
// 2 date-time, 3 blob (bytes in a narrow string), 4 64-bit integer, 5 text,
// 6 the record's replacement strings (one long-text column), 7 the
// confirmation of a UA record (three columns: time, user name, note).
struct TMetaDataItem {
    std::int32_t Type = 0;
    std::wstring Name;
};
using TMetaData = std::vector<TMetaDataItem>;

// The caller's record: the value at a metadata position. Callers implement it
// and may add operations of their own.
class ILogRecord : public virtual SmartPtrObj {
public:
    virtual _value_t const& GetValue(std::int32_t position) const = 0;
};

// The value of a joined element: a parameters element holds one
// Tiberan::CParameter per replacement string, a confirmation element one
// Tiberan::CConfirmedEvent.
using TObjectList = std::vector<SmartPtr<SmartPtrObj const>>;

// A record read back: one element per column position, except where a
// reader joins columns (the parameters, the three confirmation columns) into
// one element.
class CRecord : public virtual SmartPtrObj {
public:
    class CElement : public virtual SmartPtrObj {
    public:
        CElement() = default;
        explicit CElement(_value_t value_) : value(std::move(value_)) {}
        explicit CElement(TObjectList const& objects) : value(objects) {}
        _value_t value; // empty for a NULL column
    };

    std::vector<SmartPtr<CElement>> elements;
};

} // namespace Dorvel
