"""Reads a stored message with Python's email parser and prints what it
found: the headers as a reader sees them (encoded words decoded), the text
part's bytes, and for each attachment its name, its size and whether its
bytes equal those of the file named on the command line in the same place.

    smtp_read_message.py MESSAGE [FILE ...]
"""

import sys
from email import policy
from email.parser import BytesParser


def main():
    with open(sys.argv[1], "rb") as f:
        message = BytesParser(policy=policy.default).parse(f)
    files = sys.argv[2:]
    for name in ("From", "To", "Cc", "Bcc", "Subject", "X-Priority", "X-Mailer", "Reply-To", "Date"):
        print("%s: %s" % (name, message.get(name)))
    defects = list(message.defects)
    parts = list(message.walk()) if message.is_multipart() else [message]
    attachments = []
    for part in parts:
        if part.is_multipart():
            continue
        defects += part.defects
        if part.get_content_disposition() == "attachment":
            attachments.append(part)
        else:
            print("Body: %r" % part.get_payload(decode=True))
            print("Charset: %s" % part.get_content_charset())
    for index, part in enumerate(attachments):
        data = part.get_payload(decode=True)
        expected = open(files[index], "rb").read() if index < len(files) else None
        print("Attachment %s %d %s" % (part.get_filename(), len(data), "equal" if data == expected else "differs"))
        print("Type %s name=%s" % (part.get_content_type(), part.get_param("name")))
    print("Defects: %d" % len(defects))
    for d in defects:
        print("Defect: %r" % d)


if __name__ == "__main__":
    main()
