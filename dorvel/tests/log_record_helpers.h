#pragma once
// What the tests that write and read log records share: a record over a list
// of values, a record's parameter list as text, and an abort probe that asks
// to stop at its n-th question.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/record.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "tiberan/log_values.h"

namespace dorvel_test {

class ValueRecord final : public Dorvel::ILogRecord {
public:
    explicit ValueRecord(std::vector<_value_t> values) : m_values(std::move(values)) {}
    _value_t const& GetValue(std::int32_t position) const override
    {
        return m_values.at(static_cast<std::size_t>(position));
    }

private:
    std::vector<_value_t> m_values;
};

inline SmartPtr<Dorvel::ILogRecord> LogRecord(std::vector<_value_t> values)
{
    return SmartPtr<Dorvel::ILogRecord>(new ValueRecord(std::move(values)));
}

// "order|semantic type|value" for each parameter; "null" for no list.
inline std::vector<std::wstring> Params(_value_t const& value)
{
    if (!value.has_value())
        return {L"null"};
    std::vector<std::wstring> out;
    for (auto const& item : static_cast<Dorvel::TObjectList>(value)) {
        SmartPtr<Tiberan::CParameter const> p(item);
        out.push_back(std::to_wstring(p->m_order) + L"|" + p->m_semanticType + L"|" + p->m_value);
    }
    return out;
}

// Asks to stop from its n-th question on; never with n = 0.
class StopAt final : public Dorvel::IAbortProbe {
public:
    explicit StopAt(int n) : m_n(n) {}
    bool IsAborted() override { return m_n != 0 && ++m_asked >= m_n; }
    int asked() const { return m_asked; }

private:
    int m_n;
    int m_asked = 0;
};

} // namespace dorvel_test
