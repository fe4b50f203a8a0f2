#pragma once
// The patch program "patch.exe": what its packet holds and what its exit
// codes mean, for the installer library's tests.
//
// The program lies at <packet>\x64\patch.exe and takes exactly one switch
// (compared without regard to case). It reads <packet>\Info.xml, or, when the
// packet has none, the copy it carries as its own resource "BINARY" 270. Of
// the element "SoftItem" it uses "Version" (attributes "Major", "Minor",
// "BuildMajor", "BuildMinor"), whose text "%d.%d.%d.%d" names the patch among
// the product's installed patches, and "ProductCode", the product it changes.
//
// - "/IsApplicable": 0 when the product is not installed for the machine, 2
//   when the patch is recorded as installed on it, else 1.
// - "/ApplyPatch": writes the files of "SoftItem"'s element "Files" (each
//   "File" element's text into the file its attribute "Path" names, relative
//   to the product's install folder) into the product's install folder,
//   keeping what it replaces below <install folder>\$patches\<version>\,
//   with a copy of the description (Info.xml) and of the program
//   (x64\patch.exe) there, and records the patch. A description whose paths leave the install
//   folder is refused (kBadDescription). The description alone thus carries
//   the whole patch, also in a copy of the packet.
// - "/RemovePatch": puts back what the patch replaced, deletes what it added
//   and removes the record.
//
// An optional <packet>\behaviour.ini steers the program for tests: section
// "Exit", keys named after the switch without its slash ("IsApplicable"),
// give the code to exit with instead of doing the work; key "Journal" of
// section "Run" names a file of the packet folder to which every run appends
// its switch as one line. Exit codes travel as 8 bits, so only 0 to 255 can
// be chosen.

namespace vtpatch {

inline constexpr int kNotApplicable = 0;
inline constexpr int kApplicable = 1;
inline constexpr int kInstalled = 2;

inline constexpr int kBadCommandLine = 87;       // ERROR_INVALID_PARAMETER
inline constexpr int kBadDescription = 13;       // ERROR_INVALID_DATA
inline constexpr int kProductMissing = 50;       // ERROR_NOT_SUPPORTED
inline constexpr int kAlreadyApplied = 183;      // ERROR_ALREADY_EXISTS
inline constexpr int kNotApplied = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr int kFileFailure = 29;          // ERROR_WRITE_FAULT

} // namespace vtpatch
