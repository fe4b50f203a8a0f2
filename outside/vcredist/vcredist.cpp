// A runtime package installer as the agent runs it: it keeps nothing but a
// record of how it was called, and ends with the result its behaviour file
// asks for, so that the caller's handling of each result can be seen.
//
// Below the machine root, in C:\vcredist (NAME is the program's own name,
// "vcredist_x64" or "vcredist_x86"):
// - NAME.journal: one line per run, the command line exactly as given, in
//   UTF-16LE with CR LF;
// - NAME.codes: the results of the coming runs, decimal or 0x hexadecimal,
//   separated by blanks or line breaks; each run takes the first, the last
//   one stays for every run after. Without the file a run ends with 0.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace {

std::string HostFile(wchar_t const* extension)
{
    return platform::HostPathFromWindows(std::wstring(L"C:\\vcredist\\") + VCREDIST_NAME + extension);
}

void Record(std::wstring const& commandLine)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(commandLine + L"\r\n");
    std::ofstream out(HostFile(L".journal"), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The result of this run, the file keeping those of the runs to come.
UINT NextCode()
{
    std::string const path = HostFile(L".codes");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    std::vector<std::string> codes;
    for (std::string word; in >> word;)
        codes.push_back(word);
    in.close();
    if (codes.empty())
        return 0;
    UINT const code = static_cast<UINT>(std::strtoul(codes.front().c_str(), nullptr, 0));
    if (codes.size() > 1) {
        std::ostringstream rest;
        for (std::size_t i = 1; i < codes.size(); ++i)
            rest << codes[i] << '\n';
        std::ofstream(path, std::ios::binary | std::ios::trunc) << rest.str();
    }
    return code;
}

} // namespace

int main()
{
    Record(GetCommandLineW());
    ExitProcess(NextCode());
}
