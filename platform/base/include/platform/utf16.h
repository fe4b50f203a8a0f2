#pragma once
// The one conversion between wide text (UTF-32 wchar_t on this platform) and
// UTF-16 as Windows keeps it. It is lossless for every wide text Windows can
// hold: lone surrogates and U+0000 pass through unchanged. Wherever text becomes
// bytes (files, wire formats, hashes, blobs, sizes) it goes through here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view text);
std::wstring FromUtf16(char16_t const* text, std::size_t units);

// Number of UTF-16 units the text takes.
std::size_t Utf16Length(std::wstring_view text);

// Compares two texts by their UTF-16 units as unsigned numbers, as Windows
// orders wide strings; a proper prefix orders first. Negative, 0 or positive.
int CompareUtf16Units(std::wstring_view a, std::wstring_view b);

// UTF-16LE bytes, exactly as Windows lays wide text out in memory.
std::vector<std::uint8_t> ToUtf16LeBytes(std::wstring_view text);
// Reads UTF-16LE bytes; an odd trailing byte is ignored.
std::wstring FromUtf16LeBytes(std::uint8_t const* data, std::size_t size);

} // namespace platform
