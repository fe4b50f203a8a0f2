// The call of a record writer built from record metadata, which comes from
// the agents' files (names and type codes). Each input either is refused
// with the builder's InvalidOperationException or ArgumentException, or
// gives, for both writers and both server types, a call with one marker per
// bound parameter: the fixed ones and one per field, every field place
// filled; Oracle's markers are numbered 1 to n in order.
//
// Input: pairs of bytes, a type code (-2 to 9) and a name from a pool of the
// writers' names, their neighbours in case and blanks, and others.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <vector>

#include "dorvel/metadata_statements.h"
#include "qe/guard.h"
#include "record_writers.h"

namespace {

wchar_t const* const kNames[] = {
    L"TimeGenerated", L"tg", L"TimeWritten", L"tw", L"EventID", L"eid", L"EventMessage", L"em", L"EventType",
    L"et", L"EventTypeDescription", L"etd", L"Category", L"c", L"CategoryMessage", L"cm", L"SourceName", L"sn",
    L"ComputerName", L"cn", L"UserSID", L"us", L"UserName", L"un", L"DomainName", L"dn", L"Data", L"d", L"TypeOS",
    L"os", L"Order", L"o", L"Parameters", L"ps", L"ThreatLevel", L"tl", L"timegenerated", L" tg", L"", L"AgentName",
    L"Host", L"ce", L"ID", L"TL"};

void RecordWriterCheck(bool condition)
{
    if (!condition)
        std::abort();
}

std::size_t Count(std::wstring const& text, wchar_t c)
{
    std::size_t n = 0;
    for (wchar_t x : text)
        n += x == c ? 1 : 0;
    return n;
}

// The numbers after each ':' in order.
std::vector<long> Numbers(std::wstring const& text)
{
    std::vector<long> out;
    for (std::size_t at = text.find(L':'); at != std::wstring::npos; at = text.find(L':', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && std::iswdigit(text[end]))
            ++end;
        RecordWriterCheck(end > at + 1);
        out.push_back(std::wcstol(text.substr(at + 1, end - at - 1).c_str(), nullptr, 10));
    }
    return out;
}

template <class Builder>
void Build(Dorvel::TMetaData const& metaData, std::int32_t fixed, wchar_t const* prefix, wchar_t const* suffix,
           bool oracle)
{
    Builder builder;
    try {
        builder.Parse(metaData, Dorvel::detail::RecordFieldNames(), fixed);
    } catch (qe::Guard::CInvalidOperationException const&) {
        return;
    } catch (qe::Guard::CArgumentException const&) {
        return;
    }
    for (auto const& param : builder.params)
        RecordWriterCheck(static_cast<bool>(param));
    std::size_t const bound = static_cast<std::size_t>(fixed) + builder.params.size();
    std::wstring const text = Dorvel::detail::CallText(prefix, builder.text, suffix);
    if (!oracle) {
        RecordWriterCheck(Count(text, L'?') == bound);
        RecordWriterCheck(Count(text, L':') == 0);
        return;
    }
    RecordWriterCheck(Count(text, L'?') == 0);
    std::vector<long> const numbers = Numbers(text);
    RecordWriterCheck(numbers.size() == bound);
    for (std::size_t i = 0; i < numbers.size(); ++i)
        RecordWriterCheck(numbers[i] == static_cast<long>(i + 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Dorvel::TMetaData metaData;
    for (std::size_t i = 0; i + 1 < size && metaData.size() < 48; i += 2) {
        Dorvel::TMetaDataItem item;
        item.Type = static_cast<std::int32_t>(data[i] % 12) - 2;
        item.Name = kNames[data[i + 1] % std::size(kNames)];
        metaData.push_back(item);
    }
    using namespace Dorvel::sql_genarate_helper;
    Build<CMetaData2InsertMSSQL>(metaData, 3, L"{ call pi_eventlogrec2( ?,?,?", L") }", false);
    Build<CMetaData2InsertOracle>(metaData, 3, L"begin pi_eventlogrec (:1,:2, :3", L"); end;", true);
    Build<CMetaData2InsertMSSQL>(metaData, 4, L"{ call pi_ua2( ?,?,?,?", L") }", false);
    Build<CMetaData2InsertOracle>(metaData, 4, L"begin pi_ua2 (:1,:2,:3,:4", L"); end;", true);
    return 0;
}
