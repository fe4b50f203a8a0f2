
import sys
import xml.etree.ElementTree as ET
if sys.argv[1] == 'write':
    e = ET.Element('CommunicationTimeout', {
        'clientResponseTimeout': '75', 'receiveBlockSize': '20000', 'resolveTimeout': '12',
        'connectTimeout': '999', 'sendTimeout': '100', 'transmissionBlockTimeout': '1000',
        'transmissionBlockSize': '512'})
    root = ET.Element('Settings')
    root.append(e)
    sys.stdout.write(ET.tostring(root, encoding='unicode'))
else:
    e = ET.fromstring(open(sys.argv[2], encoding='utf-8').read())
    assert e.tag == 'CommunicationTimeout', e.tag
    sys.stdout.write(';'.join(k + '=' + str(int(v)) for k, v in e.attrib.items()))
