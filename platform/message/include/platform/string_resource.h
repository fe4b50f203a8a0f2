#pragma once
// Strings of a module's string table by id (see module_texts.h). The
// language is chosen per block of sixteen ids, as Windows does: the first
// language of the thread's search order that has the block; an id that
// block lacks reads as empty.

#include "platform/module.h"

// The number of characters copied (at most bufferMax - 1, then terminated).
// With bufferMax 0 the buffer receives a read-only pointer to the text
// inside the table, which is not terminated, and the result is its length.
// 0 for an empty or missing string: the last error says 1813 for a module
// without a string table, 1814 when the block is not there, and is left as it
// was for an empty string. A null handle names the program.
int LoadStringW(HINSTANCE instance, UINT id, wchar_t* buffer, int bufferMax);
// The text in the ANSI code page, truncated to bufferMax - 1 bytes.
int LoadStringA(HINSTANCE instance, UINT id, char* buffer, int bufferMax);
