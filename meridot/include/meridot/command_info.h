#pragma once
// The command document of an install-type task for an agent, read into a
// plain value: the command, its version and build, its patches and
// components, and every other parameter element. The task and remote-install
// activities copy it by value and show it in journal texts.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace VelixServer {

class CCommandInfo {
public:
    // (build, version) of one patch, each as two 16-bit halves.
    using CPatch = std::pair<std::uint32_t, std::uint32_t>;

    // Reads the document; see ReadCommand for what it raises.
    explicit CCommandInfo(std::wstring const& xml);

    // Fills the fields from the document. A text that does not parse raises
    // InvalidOperationException; a root without "command", or a patch without
    // "Build" or "Version", the XML library's missing-node failure; a value
    // that is not a number the value conversion's failure.
    void ReadCommand(std::wstring const& xml);

    std::wstring m_command;
    // Lower-cased element name to its text; the first occurrence wins.
    std::map<std::wstring, std::wstring> m_parameters;
    // Major in the high half, minor in the low half; 0 when absent.
    std::uint32_t m_version = 0;
    std::uint32_t m_build = 0;
    std::vector<CPatch> m_patches;
    // "Console" first, then the listed components in document order.
    std::vector<std::wstring> m_components;
};

// "major.minor.build.revision" for "install" and "update"; each patch's text
// followed by "; " for "installPatch"; "-" for any other command.
std::wstring GetCommandVersionText(CCommandInfo info);
// The command's display text; an unknown command shows its own name.
std::wstring GetCommandDisplayName(CCommandInfo info);

} // namespace VelixServer
