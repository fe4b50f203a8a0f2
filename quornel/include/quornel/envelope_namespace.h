#pragma once
// The namespace of the message envelope: the well-known headers ("vq:Action",
// "vq:To" ...) and every other header of the protocol live in it. Agent and
// server compare it character for character, so it is this one constant
// everywhere; it names the protocol and is never fetched.

namespace velix::messaging {

inline constexpr wchar_t EnvelopeNamespace[] = L"http://schemas.velix.invalid/velix/messaging";

// The prefix the well-known headers are written with.
inline constexpr wchar_t EnvelopePrefix[] = L"vq";

} // namespace velix::messaging
