#pragma once
// The record the installer main library leaves at the start of the shared
// progress map, little-endian: u32 flags (0: no record), u32 code, u32 length
// (the producer's, never read), then UTF-16 text up to a zero character.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tovrin {

inline constexpr wchar_t kProgressMapName[] = L"Global\\VtInstBaseProv_Progress_Map";
// Signalled: the map is free; whoever waits on it successfully owns the map.
inline constexpr wchar_t kProgressEventName[] = L"Global\\VtInstBaseProv_Progress_Event";
// Set by the producer once a record is written.
inline constexpr wchar_t kProgressEvent2Name[] = L"Global\\VtInstBaseProv_Progress_Event2";
inline constexpr std::size_t kProgressMapSize = 32768;
inline constexpr std::size_t kProgressTextOffset = 12;
// What fits between the text's offset and a terminator at the map's end.
inline constexpr std::size_t kProgressTextMax = 16377;

// Not for the server.
inline constexpr std::uint32_t kProgressFlagLocalOnly = 0x10000;
// On the desktop the text without the heading.
inline constexpr std::uint32_t kProgressFlagTextOnly = 0x40000;

struct ProgressRecord {
    bool present = false;
    std::uint32_t flags = 0;
    std::uint32_t code = 0;
    std::wstring text;
};

// The record at the start of the bytes. A text without its terminator ends
// at kProgressTextMax characters or at the end of the bytes, whichever comes
// first; nothing past size is read. Fewer bytes than a header: no record.
ProgressRecord ReadProgressRecord(unsigned char const* bytes, std::size_t size);

} // namespace Tovrin
