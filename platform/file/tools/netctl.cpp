// netctl: the network shares of the machine root named by VELIX_ROOT.
//
//   netctl add SHARE FOLDER   "\\HOST\SHARE" reaches the host folder FOLDER
//   netctl down SHARE         cuts the share's network: names below it fail
//                             with 53 and IsNetworkAlive is false
//   netctl up SHARE           restores it
//   netctl list               one line per share: name, "up" or "down", folder
//
// Exit status 0 on success, 1 when the change failed (no such share), 2 for a
// bad command line.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/net_share.h"

namespace {

int Usage(char const* why)
{
    std::fprintf(stderr,
                 "netctl: %s\n"
                 "usage: netctl add SHARE FOLDER | down SHARE | up SHARE | list\n",
                 why);
    return 2;
}

// Share names on the command line are UTF-8, whatever the C locale says.
std::wstring Widen(std::string_view text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char const lead = static_cast<unsigned char>(text[i]);
        std::size_t const length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += static_cast<wchar_t>(c);
        i += length;
    }
    return out;
}

int List()
{
    std::ifstream table(platform::ShareTablePath());
    std::string line;
    while (std::getline(table, line)) {
        std::size_t const tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        DWORD error = 0;
        bool const up = !platform::HostPathFromUnc(Widen(line.substr(0, tab)), error).empty();
        std::printf("%s\t%s\t%s\n", line.substr(0, tab).c_str(), up ? "up" : "down", line.substr(tab + 1).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("no command");
    std::string_view const command(argv[1]);
    if (command == "list")
        return argc == 2 ? List() : Usage("list takes no arguments");
    if (command == "add") {
        if (argc != 4)
            return Usage("add takes SHARE and FOLDER");
        if (!platform::AddNetworkShare(Widen(argv[2]), argv[3])) {
            std::fprintf(stderr, "netctl: cannot add %s (a name \\\\HOST\\SHARE and an absolute folder)\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (command == "up" || command == "down") {
        if (argc != 3)
            return Usage("up and down take SHARE");
        if (!platform::SetShareNetwork(Widen(argv[2]), command == "up")) {
            std::fprintf(stderr, "netctl: no share %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    return Usage("unknown command");
}
