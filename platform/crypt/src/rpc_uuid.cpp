#include "platform/rpc_uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "guid_format.h"

namespace {

constexpr std::size_t kTextLength = 36;
constexpr wchar_t kLower[] = L"0123456789abcdef";

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// The digits of the text in order: Data1 to Data3 as numbers, Data4 byte by byte.
template <class Put>
void ForEachByte(GUID const& g, Put&& put)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        put(static_cast<std::uint8_t>(g.Data1 >> shift));
    put(static_cast<std::uint8_t>(g.Data2 >> 8));
    put(static_cast<std::uint8_t>(g.Data2));
    put(static_cast<std::uint8_t>(g.Data3 >> 8));
    put(static_cast<std::uint8_t>(g.Data3));
    for (std::uint8_t const b : g.Data4)
        put(b);
}

// Random bytes from the kernel's generator, drawn a block at a time: one
// getrandom per identifier cost a system call on every packet. The block is
// the process's, not a thread's, so pool threads keep no state of their own.
// A forked child drops what it inherited, or it would make its parent's next
// identifiers.
class RandomBlock {
public:
    static RandomBlock& Instance()
    {
        static auto* block = new RandomBlock;
        return *block;
    }

    bool Take(unsigned char* out, std::size_t size)
    {
        std::lock_guard lock(m_lock);
        if (m_used + size > sizeof m_bytes) {
            if (!Fill())
                return false;
        }
        std::memcpy(out, m_bytes + m_used, size);
        // What was handed out is not kept.
        std::memset(m_bytes + m_used, 0, size);
        m_used += size;
        return true;
    }

private:
    RandomBlock() { pthread_atfork(&Prepare, &Parent, &Child); }

    bool Fill()
    {
        std::size_t got = 0;
        while (got < sizeof m_bytes) {
            ssize_t const n = getrandom(m_bytes + got, sizeof m_bytes - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::memset(m_bytes, 0, got);
                m_used = sizeof m_bytes;
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        m_used = 0;
        return true;
    }

    // Held across fork, so that the child's copy is whole and unlocked.
    static void Prepare() { Instance().m_lock.lock(); }
    static void Parent() { Instance().m_lock.unlock(); }
    static void Child()
    {
        RandomBlock& self = Instance();
        std::memset(self.m_bytes, 0, sizeof self.m_bytes);
        self.m_used = sizeof self.m_bytes;
        self.m_lock.unlock();
    }

    std::mutex m_lock;
    unsigned char m_bytes[256];
    std::size_t m_used = sizeof m_bytes;
};

} // namespace

namespace platform::detail {

void FormatGuid(GUID const& guid, wchar_t const* digits, wchar_t* out)
{
    int index = 0;
    ForEachByte(guid, [&](std::uint8_t b) {
        if (index == 4 || index == 6 || index == 8 || index == 10)
            *out++ = L'-';
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
        ++index;
    });
}

} // namespace platform::detail

RPC_STATUS UuidCreate(UUID* uuid)
{
    if (!uuid)
        return RPC_S_INVALID_ARG;
    // The kernel's generator, as the system's own call uses the system's.
    unsigned char bytes[16];
    if (!RandomBlock::Instance().Take(bytes, sizeof bytes))
        return RPC_S_UUID_NO_ADDRESS;
    uuid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    uuid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 (random) in the top digit of the third group, the standard
    // variant in the top bits of the fourth.
    uuid->Data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    uuid->Data4[0] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    for (int i = 1; i < 8; ++i)
        uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}

RPC_STATUS UuidCreateNil(UUID* uuid)
{
    if (!uuid)
        return RPC_S_INVALID_ARG;
    *uuid = GUID_NULL;
    return RPC_S_OK;
}

RPC_STATUS UuidToStringW(UUID const* uuid, RPC_WSTR* text)
{
    if (!text)
        return RPC_S_INVALID_ARG;
    auto* const out = new (std::nothrow) wchar_t[kTextLength + 1];
    if (!out)
        return RPC_S_OUT_OF_MEMORY;
    platform::detail::FormatGuid(uuid ? *uuid : GUID_NULL, kLower, out);
    out[kTextLength] = L'\0';
    *text = out;
    return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR text, UUID* uuid)
{
    if (!uuid)
        return RPC_S_INVALID_ARG;
    if (!text)
        return UuidCreateNil(uuid);
    std::uint8_t bytes[16];
    std::size_t pos = 0;
    for (int index = 0; index < 16; ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            if (text[pos] != L'-')
                return RPC_S_INVALID_STRING_UUID;
            ++pos;
        }
        // A terminator ends the text early and fails here, before anything past it is read.
        int const high = HexValue(text[pos]);
        int const low = high < 0 ? -1 : HexValue(text[pos + 1]);
        if (low < 0)
            return RPC_S_INVALID_STRING_UUID;
        bytes[index] = static_cast<std::uint8_t>(high << 4 | low);
        pos += 2;
    }
    if (text[pos] != L'\0')
        return RPC_S_INVALID_STRING_UUID;
    uuid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    uuid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* text)
{
    if (!text)
        return RPC_S_INVALID_ARG;
    delete[] *text;
    *text = nullptr;
    return RPC_S_OK;
}
