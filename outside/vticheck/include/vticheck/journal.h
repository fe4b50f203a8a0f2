#pragma once
// What "VticheckAPI.Dll" was told: each call of VtICPatchFiles(list), the
// list NUL-separated and ended by an extra NUL, appends one UTF-8 line per
// path to this file of the machine root, and answers 0 (87 for a null list,
// the system's code when the journal cannot be written). Paths longer than
// 32,767 characters, or a list of more than 1,024 of them, end the reading.

inline constexpr wchar_t kVticheckJournal[] = L"C:\\ProgramData\\Brelmont\\Vticheck\\PatchFiles.journal";
