#pragma once
// Reading SMTP replies out of the text received so far, whatever the reads
// that brought it: pure functions over text, one character per byte.

#include <string_view>

namespace qe::smtp {

struct ReplyScan {
    bool complete = false;
    unsigned code = 0;
};

// A reply is complete at its first CR LF ended line that is three digits and
// CR LF alone, or three digits and a blank; other lines (continuations with
// a hyphen, short or malformed ones) are passed over. The code is that
// line's number.
ReplyScan ScanReply(std::wstring_view text);

// Whether an EHLO reply announces the STARTTLS extension on one of its lines.
bool OffersStartTls(std::wstring_view ehloReply);

} // namespace qe::smtp
