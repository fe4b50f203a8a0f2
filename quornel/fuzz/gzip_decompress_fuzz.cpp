// Feeds bytes, as a peer's gzip file attachment, through the converter's
// decompression. Either the message comes back with one file within the
// converter's limit, or the conversion raises and leaves no file of its own
// in the work folder. The first byte picks how the rest becomes the file:
//   0: the file as it stands (any bytes: frames, non-gzip, truncations);
//   1: a raw deflate stream, framed here with a gzip header and the CRC-32
//      and length of what it inflates to, followed by whatever came after the
//      end of the stream: mutations reach the inflating, not only the check;
//   2: the next byte a count and the rest a content, the file its gzip of
//      the content repeated 256 times per count and once more, so that
//      small inputs pass the converter's limit;
//   3: gzip members written here, one after another, each from a control
//      byte, a length byte and that many bytes of content: the control's
//      low five bits are the header's flags (text, header CRC, extra field,
//      name, comment; name, comment and extra are cut from the content), its
//      next two the deflate level (stored, fast, default, best), its top bit
//      a trailer whose CRC-32 is off by one. Every checksum is computed
//      here, so the header fields and the joins of members are what the
//      fuzzing reaches; a damaged trailer must fail, the rest must give the
//      contents in order.
// Where the harness knows what the file inflates to, a success must give
// exactly that, and a file past the limit must fail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <zlib.h>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/perf.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/converter_messages.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

namespace {

using velix::messaging::IMessage;

wchar_t const kGzipDecompressSource[] = L"C:\\work\\in.txt.vtzlib";
ULONGLONG const kGzipDecompressLimit = 1 << 20;

struct GzipDecompressSetting {
    platform::ScopedMachineRoot root;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<velix::network::CZlibConverterMessages> converter;
    std::string work;

    GzipDecompressSetting()
    {
        work = root.Path() + "/c/work";
        std::filesystem::create_directories(work);
        qe::perf::OpenServerCounters();
        SmartPtr<velix::network::ICommunicationManager> const manager =
            velix::network::CreateCommunicationManager(locator, L"C:\\work", velix::network::CCommunicationTimeout());
        locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        converter = SmartPtr<velix::network::CZlibConverterMessages>(
            new velix::network::CZlibConverterMessages(locator, 4096, kGzipDecompressLimit));
        // The converter keeps only the work folder; manager and locator hold
        // each other and go now.
        locator->RemoveAll();
        manager->Dispose();
    }

    std::size_t Files() const
    {
        std::size_t count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(work)) {
            (void)entry;
            ++count;
        }
        return count;
    }
};

// The file the converter reads, and what it inflates to where that is known
// (nothing once it is past the limit: then only a failure will do).
struct GzipDecompressCase {
    std::string file;
    bool known = false;
    std::optional<std::string> output;
};

void GzipDecompressAppendLe(std::string& to, uLong value)
{
    for (int shift = 0; shift < 32; shift += 8)
        to.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// gzip's fixed header: deflate, no flags, no time, unknown system.
std::string GzipDecompressHeader() { return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10); }

GzipDecompressCase GzipDecompressFramed(std::uint8_t const* data, std::size_t size)
{
    GzipDecompressCase made;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    while (result == Z_OK && out.size() <= kGzipDecompressLimit) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (result == Z_BUF_ERROR && z.avail_out != 0)
            break;
        if (result == Z_BUF_ERROR)
            result = Z_OK;
    }
    std::size_t const used = size - z.avail_in;
    inflateEnd(&z);
    made.file = GzipDecompressHeader();
    made.file.append(reinterpret_cast<char const*>(data), used);
    GzipDecompressAppendLe(made.file, crc32(0, reinterpret_cast<Bytef const*>(out.data()), static_cast<uInt>(out.size())));
    GzipDecompressAppendLe(made.file, static_cast<uLong>(out.size()));
    made.file.append(reinterpret_cast<char const*>(data) + used, size - used);
    if (out.size() > kGzipDecompressLimit) {
        made.known = true;
    } else if (result == Z_STREAM_END && used == size) {
        made.known = true;
        made.output = out;
    }
    return made;
}

GzipDecompressCase GzipDecompressRepeated(std::uint8_t const* data, std::size_t size)
{
    GzipDecompressCase made;
    if (size < 1)
        return made;
    std::size_t const times = static_cast<std::size_t>(data[0]) * 256 + 1;
    std::string const content(reinterpret_cast<char const*>(data) + 1, size - 1);
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    // A content too large to repeat is sent once.
    std::size_t const rounds = content.size() * times > 4 * kGzipDecompressLimit ? 1 : times;
    char buffer[16384];
    for (std::size_t round = 0; round <= rounds; ++round) {
        bool const last = round == rounds;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(content.size());
        int result = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            result = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            made.file.append(buffer, sizeof buffer - z.avail_out);
        } while (last ? result == Z_OK : z.avail_out == 0);
    }
    deflateEnd(&z);
    made.known = true;
    if (content.size() * rounds <= kGzipDecompressLimit) {
        std::string out;
        out.reserve(content.size() * rounds);
        for (std::size_t round = 0; round < rounds; ++round)
            out += content;
        made.output = std::move(out);
    }
    return made;
}

// The raw deflate stream of the content at the level.
std::string GzipDecompressDeflated(std::string const& content, int level)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    std::string out;
    char buffer[4096];
    int result = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = deflate(&z, Z_FINISH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (result == Z_OK);
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        std::abort();
    return out;
}

// A header text field: the bytes with their zeros made printable, then its own zero.
std::string GzipDecompressField(std::string const& content, std::size_t from, std::size_t length)
{
    std::string field = content.substr(std::min(from, content.size()), length);
    for (char& c : field)
        if (c == '\0')
            c = '.';
    field.push_back('\0');
    return field;
}

GzipDecompressCase GzipDecompressMembers(std::uint8_t const* data, std::size_t size)
{
    enum : std::uint8_t { kText = 1, kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16 };
    static int const kLevels[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};
    GzipDecompressCase made;
    made.known = true;
    std::string out;
    bool damaged = false;
    std::size_t i = 0;
    while (i + 2 <= size) {
        std::uint8_t const control = data[i];
        std::size_t const length = std::min<std::size_t>(data[i + 1], size - i - 2);
        std::string const content(reinterpret_cast<char const*>(data) + i + 2, length);
        i += 2 + length;
        std::uint8_t const flags = control & 0x1F;
        std::string member("\x1f\x8b\x08", 3);
        member.push_back(static_cast<char>(flags));
        member.append("\x00\x00\x00\x00\x00\x03", 6);
        if (flags & kExtra) {
            // One subfield of the content's first bytes, as RFC 1952 frames it.
            std::string const sub = content.substr(0, std::min<std::size_t>(content.size(), 12));
            std::size_t const xlen = 4 + sub.size();
            member.push_back(static_cast<char>(xlen & 0xFF));
            member.push_back(static_cast<char>(xlen >> 8));
            member.append("VX", 2);
            member.push_back(static_cast<char>(sub.size() & 0xFF));
            member.push_back(static_cast<char>(sub.size() >> 8));
            member += sub;
        }
        if (flags & kName)
            member += GzipDecompressField(content, 0, 16);
        if (flags & kComment)
            member += GzipDecompressField(content, 4, 32);
        if (flags & kHeaderCrc) {
            uLong const check =
                crc32(0, reinterpret_cast<Bytef const*>(member.data()), static_cast<uInt>(member.size()));
            member.push_back(static_cast<char>(check & 0xFF));
            member.push_back(static_cast<char>((check >> 8) & 0xFF));
        }
        member += GzipDecompressDeflated(content, kLevels[(control >> 5) & 3]);
        uLong check = crc32(0, reinterpret_cast<Bytef const*>(content.data()), static_cast<uInt>(content.size()));
        if (control & 0x80) {
            check ^= 1;
            damaged = true;
        }
        GzipDecompressAppendLe(member, check);
        GzipDecompressAppendLe(member, static_cast<uLong>(content.size()));
        made.file += member;
        out += content;
    }
    // No member at all is a file of nothing, which this mode does not judge.
    if (made.file.empty())
        made.known = false;
    else if (!damaged && out.size() <= kGzipDecompressLimit)
        made.output = std::move(out);
    return made;
}

GzipDecompressCase GzipDecompressCaseOf(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return {};
    switch (data[0] % 4) {
    case 1:
        return GzipDecompressFramed(data + 1, size - 1);
    case 2:
        return GzipDecompressRepeated(data + 1, size - 1);
    case 3:
        return GzipDecompressMembers(data + 1, size - 1);
    default:
        return {std::string(reinterpret_cast<char const*>(data) + 1, size - 1), false, std::nullopt};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static GzipDecompressSetting setting;
    std::string const source = platform::HostPathFromWindows(kGzipDecompressSource);
    GzipDecompressCase const input = GzipDecompressCaseOf(data, size);
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(input.file.data(), static_cast<std::streamsize>(input.file.size()));
    }
    SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, L"Fuzz", L"");
    message->GetHeaders()->GetWellKnownHeaders().SetCompression(true);
    message->GetAttachments().Add(L"in", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(kGzipDecompressSource)));
    try {
        SmartPtr<IMessage> const result = setting.converter->ConvertIncoming(message);
        if (result.get() == message.get() || result->GetAttachments().GetCount() != 1 || setting.Files() != 2)
            std::abort();
        SmartPtr<velix::data::IFileReadStream> file;
        if (!velix::data::QueryFileReadStream(result->GetAttachments().GetAt(0).GetStream(), file) || !file)
            std::abort();
        std::string const output = platform::HostPathFromWindows(file->GetFileName());
        if (std::filesystem::file_size(output) > kGzipDecompressLimit)
            std::abort();
        if (input.known) {
            std::ifstream in(output, std::ios::binary);
            std::string const got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // Past the limit, or not what the stream inflates to.
            if (!input.output || got != *input.output)
                std::abort();
        }
        file->Close();
        std::filesystem::remove(output);
    } catch (EGeneric const&) {
        if (setting.Files() != 1)
            std::abort();
        // A whole stream within the limit must come through.
        if (input.known && input.output)
            std::abort();
    }
    return 0;
}
