#pragma once
// The template library's base64 helpers with their own rules, which the SAX
// value's byte form depends on: the encoder breaks lines with CR LF after
// every 76 characters of whole groups, and the decoder is lenient (it skips
// what is not in the alphabet, padding and line breaks included, and stops at
// a zero byte).

#include "platform/types.h"

namespace qe::atl {

// Characters the encoder may write for srcLength bytes (line breaks counted
// generously). Raises ATL::CAtlException(E_FAIL) when four times the length
// exceeds the largest int.
int Base64EncodeGetRequiredLength(int srcLength);

// Writes the text (no terminator) and stores its length in *destLength. FALSE
// without writing anything for null pointers, a negative length or a
// *destLength below the required length.
BOOL Base64Encode(BYTE const* src, int srcLength, char* dest, int* destLength);

// Decodes up to srcLength characters, stopping at a zero byte. *destLength is
// the capacity on entry; a group of decoded bytes that does not fit is not
// written and nothing after it either. *destLength always receives the full
// decoded size; FALSE when it did not fit (or dest is null), or for a null
// source or length.
BOOL Base64Decode(char const* src, int srcLength, BYTE* dest, int* destLength);

} // namespace qe::atl
