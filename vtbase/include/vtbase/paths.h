#pragma once
// Text and path helpers of the agent: narrow to wide text, joining path parts
// with exactly one separator, the machine's well-known folders (each looked up
// once per process), expanding variables in a folder, and file names.

#include <string>

namespace VtBase {

// The text converted from the code page; the converted characters only, and
// the empty text when the conversion fails.
std::wstring A2W(std::string const& text, int codePage);

// base + separator + part with exactly one separator at the seam: an empty
// base gives the part as it is, an empty part still ends the base with the
// separator, a null part gives the base alone. A null base counts as empty.
std::wstring JoinPath(wchar_t const* base, wchar_t const* part, wchar_t separator);

// Kinds of folders for GetSystemFolder.
inline constexpr int kWindowsFolder = 0;
inline constexpr int kSystemFolder = 1;
inline constexpr int kProgramFilesFolder = 2; // the registry's ProgramFilesDir
inline constexpr int kTemporaryFolder = 3;    // ends with a backslash

// JoinPath of the folder of that kind and the name, with a backslash. A kind
// outside 0 to 3 gives the empty text; a folder that cannot be found counts as
// empty (the name alone) and is looked up again on the next call. Once found,
// a folder is kept for the life of the process.
std::wstring GetSystemFolder(int kind, wchar_t const* name);

// JoinPath of the folder with its environment variables expanded and the
// name, with a backslash. An expansion of more than MAX_PATH - 1 characters,
// or one that fails, throws CVtError (ERROR_FILENAME_EXCED_RANGE, or the
// system's code) instead of giving a cut or empty folder.
std::wstring ExpandAndJoinPath(std::wstring folder, std::wstring name);

// The file-name part of the path; empty when the path has no folder part.
std::wstring ExtractFileName(wchar_t const* path);

} // namespace VtBase
