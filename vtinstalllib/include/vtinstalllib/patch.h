#pragma once
// One patch as the agent handles it: a packet folder holding "Info.xml" and
// its program "x64\patch.exe", or the program alone, which carries its
// "Info.xml" as its resource "BINARY" 270. The patch reads its description,
// asks its program whether it applies here ("/IsApplicable"), copies itself
// into a local folder and runs its program to apply ("/ApplyPatch") or remove
// ("/RemovePatch") it. Copies of a patch are independent. One thread at a
// time.

#include <cstdint>
#include <string>

#include "platform/types.h"
#include "vtinstalllib/versions.h"

class CPatch {
public:
    // What "/IsApplicable" answered.
    static constexpr std::int32_t kStateUnknown = 0;
    static constexpr std::int32_t kStateNotApplicable = 1;
    static constexpr std::int32_t kStateApplicable = 2;
    static constexpr std::int32_t kStateInstalled = 3;

    // A packet folder (a trailing backslash is added when missing) or a patch
    // program file (IsPatchProgram). A description without "SoftItem",
    // "Description" or "Version" raises _com_error (E_POINTER); one that
    // cannot be read at all is traced and leaves the patch empty.
    explicit CPatch(std::wstring const& path);

    // Reads "Info.xml" of the folder into the members.
    void LoadFromXml(std::wstring const& folder);
    // The folder the patch lies in now (or its program file); the program is
    // that file, or "x64\patch.exe" below the folder.
    void SetCurrentFolder(std::wstring const& path);
    // Asks "/IsApplicable"; an answer outside 0 to 2 leaves the state unknown,
    // so that the program is asked again next time.
    void LoadState();
    bool IsApplicable();
    bool IsInstalled();
    bool IsEmbedded() const { return m_embedded; }
    // The program's exit code for the switch, or the error of a failed start
    // or wait; never raises.
    DWORD Execute(std::wstring const& switchText);
    // Raise VtBase::CVtError with the program's failure code.
    void Install();
    void Uninstall();
    // Copies "Info.xml" and the program into destination\<version>\ and runs
    // from there from now on. Raises VtBase::CVtError with the failing code;
    // what was copied before a failure stays.
    void CopyTo(std::wstring const& destination);
    // "critical" or "normal".
    std::wstring GetSeverityText() const;
    // The current folder, or the source path while there is none.
    std::wstring GetSourceFolder() const;

    std::int32_t GetOrder() const { return m_order; }
    std::wstring GetDescription() const { return m_description; }
    std::int32_t GetSeverity() const { return m_severity; }
    // 0 for the product's own components, 1 for the server packets, 2 for
    // the control centre.
    std::int32_t GetPacketKind() const { return m_packetKind; }
    std::int32_t GetState() const { return m_state; }
    std::wstring GetProgramPath() const { return m_programPath; }
    ModuleVersion GetVersion() const { return m_version; }
    std::wstring GetPath() const { return m_sourcePath; }
    std::wstring GetCurrentFolder() const { return m_currentFolder; }
    std::wstring GetPacket() const { return m_packet; }

private:
    void LoadFromProgram(std::wstring const& program);

    std::int32_t m_order = 0;
    std::wstring m_description;
    std::int32_t m_severity = 0;
    std::int32_t m_packetKind = 0;
    std::int32_t m_state = kStateUnknown;
    std::wstring m_programPath;
    ModuleVersion m_version;
    std::wstring m_sourcePath;
    std::wstring m_currentFolder;
    std::wstring m_packet;
    bool m_embedded = false;
};

// The file-name part of the path (after its last backslash) is "patch.exe"
// in any letter case.
bool IsPatchProgram(std::wstring const& path);
// 1 for "critical" in any letter case, else 0.
std::int32_t ParseSeverity(std::wstring const& text);
