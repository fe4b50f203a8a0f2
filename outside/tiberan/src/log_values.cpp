/*
 * Constructs and destroys two plain log value types, a numbered parameter and a confirmed event;
 * text arrives by value and is moved into the members, so temporaries are not copied again.
 */
#include "tiberan/log_values.h"

#include <utility>

namespace Tiberan {

CParameter::CParameter() = default;

CParameter::CParameter(std::int32_t order, std::wstring value, std::wstring semanticType)
    : m_order(order), m_value(std::move(value)), m_semanticType(std::move(semanticType))
{
}

CParameter::~CParameter() = default;

CConfirmedEvent::CConfirmedEvent() = default;

CConfirmedEvent::CConfirmedEvent(std::wstring userName, std::wstring note, _time_t time)
    : m_userName(std::move(userName)), m_note(std::move(note)), m_time(time)
{
}

CConfirmedEvent::~CConfirmedEvent() = default;

} // namespace Tiberan
