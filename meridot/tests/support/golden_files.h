#pragma once
// Golden XML files of the object XML: the serialized text is compared byte
// for byte, and every golden file is checked by xmllint and by Python's DOM
// (no node in a namespace but the typed values' "dt" attribute).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ko/xml.h"
#include "outside_tools.h"

namespace meridot_test {

inline std::string GoldenPath(std::string const& name) { return std::string(MERIDOT_GOLDEN_DIR) + "/" + name; }

inline void ExpectGolden(xml::pnode const& document, std::string const& name)
{
    std::string const path = GoldenPath(name);
    // Set when a writer's output changes on purpose: the files are rewritten
    // and then reviewed in the diff.
    if (std::getenv("MERIDOT_UPDATE_GOLDEN"))
        quornel_test::WriteFile(path, quornel_test::Utf8(document.get_xml_text()));
    EXPECT_EQ(quornel_test::ReadFile(path), quornel_test::Utf8(document.get_xml_text())) << path;
}

inline void CheckGoldenFile(std::string const& name)
{
    std::string const path = quornel_test::Quoted(GoldenPath(name));
    ASSERT_TRUE(quornel_test::Have("xmllint")) << "xmllint is installed by scripts/setup (libxml2-utils)";
    int status = 0;
    std::string const lint = quornel_test::Run("xmllint --noout " + path + " 2>&1", status);
    EXPECT_EQ(0, status) << name << ": " << lint;

    static char const script[] = R"(
import sys
from xml.dom import minidom
DT = "urn:schemas-microsoft-com:datatypes"
bad = []
def walk(node):
    if node.nodeType != node.ELEMENT_NODE:
        return
    if node.namespaceURI is not None:
        bad.append("element " + node.tagName)
    for i in range(node.attributes.length):
        a = node.attributes.item(i)
        if a.name.startswith("xmlns"):
            continue
        if a.namespaceURI == DT:
            if a.localName != "dt":
                bad.append("dt attribute " + a.name)
        elif a.namespaceURI is not None:
            bad.append("attribute " + a.name)
    for c in node.childNodes:
        walk(c)
doc = minidom.parse(sys.argv[1])
walk(doc.documentElement)
print("\n".join(bad) if bad else "ok")
)";
    std::string const output =
        quornel_test::Run(quornel_test::Python() + " -c " + quornel_test::Quoted(script) + " " + path + " 2>&1", status);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ("ok\n", output) << name;
}

} // namespace meridot_test
