#pragma once
// Values that log records carry between the database access library and the
// services that read the records: one replacement string of an event, and
// the confirmation of an alert.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "ko/time.h"

namespace Tiberan {

// One replacement string: its order number, the inserted text and what kind
// of value it is.
class CParameter : public virtual SmartPtrObj {
public:
    CParameter();
    CParameter(std::int32_t order, std::wstring value, std::wstring semanticType);
    ~CParameter() override;

    std::int32_t m_order = 0;
    std::wstring m_value;
    std::wstring m_semanticType;
};

// Who confirmed an alert, with what note and when.
class CConfirmedEvent : public virtual SmartPtrObj {
public:
    CConfirmedEvent();
    CConfirmedEvent(std::wstring userName, std::wstring note, _time_t time);
    ~CConfirmedEvent() override;

    std::wstring m_userName;
    std::wstring m_note;
    _time_t m_time = 0;
};

} // namespace Tiberan
