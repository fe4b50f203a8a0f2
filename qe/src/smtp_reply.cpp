#include "smtp_reply.h"

#include <cwctype>

namespace qe::smtp {
namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Calls f(line) for every complete line, CR LF included, until f returns true.
template <class F>
bool ForEachLine(std::wstring_view text, F f)
{
    std::size_t pos = 0;
    for (std::size_t end; (end = text.find(L"\r\n", pos)) != std::wstring_view::npos; pos = end + 2)
        if (f(text.substr(pos, end + 2 - pos)))
            return true;
    return false;
}

} // namespace

ReplyScan ScanReply(std::wstring_view text)
{
    ReplyScan scan;
    ForEachLine(text, [&scan](std::wstring_view line) {
        if (line.size() < 5 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]))
            return false;
        if (line.size() != 5 && line[3] != L' ')
            return false;
        scan.complete = true;
        scan.code = static_cast<unsigned>((line[0] - L'0') * 100 + (line[1] - L'0') * 10 + (line[2] - L'0'));
        return true;
    });
    return scan;
}

bool OffersStartTls(std::wstring_view ehloReply)
{
    static constexpr std::wstring_view kKeyword = L"STARTTLS";
    return ForEachLine(ehloReply, [](std::wstring_view line) {
        // "250-STARTTLS\r\n" or "250 STARTTLS\r\n", in any case, with nothing
        // but blanks after the keyword.
        if (line.size() < 4 + kKeyword.size() + 2 || (line[3] != L'-' && line[3] != L' '))
            return false;
        std::wstring_view rest = line.substr(4, line.size() - 6);
        while (!rest.empty() && rest.back() == L' ')
            rest.remove_suffix(1);
        if (rest.size() != kKeyword.size())
            return false;
        for (std::size_t i = 0; i < rest.size(); ++i)
            if (std::towupper(static_cast<wint_t>(rest[i])) != static_cast<wint_t>(kKeyword[i]))
                return false;
        return true;
    });
}

} // namespace qe::smtp
