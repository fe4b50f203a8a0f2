// Feeds bytes from a mail server, one character a byte, to the reply reader.
// A reply found in the first part of the text must be the one found in the
// whole text, however the rest goes on, since the client stops reading at
// the first complete reply; its code has three digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring const text(data, data + size);
    qe::smtp::ReplyScan const whole = qe::smtp::ScanReply(text);
    if (whole.complete && whole.code > 999)
        std::abort();
    for (std::size_t cut : {size / 2, size / 3}) {
        qe::smtp::ReplyScan const part = qe::smtp::ScanReply(std::wstring_view(text).substr(0, cut));
        if (part.complete && (!whole.complete || part.code != whole.code))
            std::abort();
    }
    qe::smtp::OffersStartTls(text);
    return 0;
}
