#pragma once
// What ldapsearch prints, read back by the tests that check what was written.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qe/base64.h"

namespace yarrick_test {

// The values of one attribute in ldapsearch's LDIF (base64 decoded), by DN.
inline std::map<std::string, std::string> FromLdif(std::string const& ldif, std::string const& attr)
{
    std::map<std::string, std::string> out;
    std::istringstream in(ldif);
    std::string line, dn;
    while (std::getline(in, line)) {
        if (line.rfind("dn: ", 0) == 0) {
            dn = line.substr(4);
            out[dn];
        } else if (line.rfind(attr + ": ", 0) == 0) {
            out[dn] = line.substr(attr.size() + 2);
        } else if (line.rfind(attr + ":: ", 0) == 0) {
            std::vector<unsigned char> const b = qe::base64::Decode(line.substr(attr.size() + 3));
            out[dn] = std::string(b.begin(), b.end());
        }
    }
    return out;
}

} // namespace yarrick_test
