# The canonical form (C14N 2.0, blank text dropped) of an XML file, with the
# buildDate of every Software element that names the file "setup.msi"
# replaced by NOW: that date is the moment of the add.
import sys
import xml.etree.ElementTree as ET

tree = ET.parse(sys.argv[1])
for software in tree.iter("Software"):
    if software.get("name") == "setup.msi":
        software.set("buildDate", "NOW")
sys.stdout.write(ET.canonicalize(ET.tostring(tree.getroot(), encoding="unicode"), strip_text=True))
