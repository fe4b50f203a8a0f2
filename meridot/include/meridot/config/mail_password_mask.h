#pragma once
// The one-byte mask of a server's stored mail password when it is not
// stored encrypted: every byte of the password's UTF-16LE units is combined
// with it by exclusive-or. The component that stores the value and the one
// that reads it must use this same constant. It hides the password from a
// casual look at the store, nothing more: it is no protection.

namespace VelixServer {

inline constexpr unsigned char kMailPasswordMask = 0xA7;

} // namespace VelixServer
