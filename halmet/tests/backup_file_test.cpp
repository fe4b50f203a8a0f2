// The backup file without a database: what the writer lays down as the
// independent reader sees it, ReadBackupInfo, and the reader's refusal of
// damaged files.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backup_file.h"
#include "backup_test_support.h"

namespace {

using namespace backup_test;

// The bytes are copied in the machine's own order. The other file fields and values in these tests
// are low byte first, so the helper fits them on a little-endian machine; 40 becomes 28 00 00 00.
std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }
std::string U64(std::uint64_t v) { return std::string(reinterpret_cast<char const*>(&v), 8); }

// Builds the 40-byte header field by field: size at 0, magic with its closing zero at 4, version
// at 12, two zero bytes, info length at 16, four zero bytes, data offset at 24, identity offset at
// 32. The headerSize argument only changes the number stored, never the length built, so 99 still
// gives 40 bytes. No field is checked, which lets a test state contradictions.
std::string HeaderBytes(std::uint32_t infoLength, std::uint64_t dataOffset, std::uint64_t identityOffset,
                        std::uint16_t version = 1, std::uint32_t headerSize = 40)
{
    std::string h = U32(headerSize) + "BDBDBHC" + std::string(1, '\0');
    h += std::string(reinterpret_cast<char const*>(&version), 2) + std::string(2, '\0');
    h += U32(infoLength) + std::string(4, '\0') + U64(dataOffset) + U64(identityOffset);
    return h;
}

std::string WrongMagic(std::string header)
{
    // Index 10 is the last letter of the magic: the magic starts at byte 4 and its C is the
    // seventh character. One wrong byte must be enough for a refusal.
    header[10] = 'X';
    return header;
}

// Splits each character into low byte and high byte, in that order. Only the lower 16 bits are
// kept, so the text must stay within U+FFFF; the sample schema is plain ASCII.
std::vector<unsigned char> Utf16(std::wstring const& text)
{
    std::vector<unsigned char> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    return bytes;
}

// A file as the backup writes it: two tables, one without rows, NULLs, an
// identity entry.
void WriteSample(std::wstring const& path, std::string const& info)
{
    backup::CFile file;
    // An ASSERT in a helper returns from the helper only, so the calling test goes on after a
    // failed Create and reports further failures of its own.
    ASSERT_TRUE(file.Create(path));
    backup::CBackupWriter writer(file);
    writer.Begin(info);
    writer.WriteSchema(Utf16(L"<Backup><Server Version=\"15.0.2000\"/><Schema Name=\"dbo\"/><Tables>"
                             L"<Alpha><id type=\"int\" length=\"4\" nullable=\"0\"/>"
                             L"<name type=\"nvarchar\" length=\"100\" nullable=\"1\"/>"
                             L"<data type=\"image\" length=\"16\" nullable=\"1\"/></Alpha>"
                             L"<Empty><at type=\"datetime\" length=\"8\" nullable=\"1\"/></Empty>"
                             L"</Tables></Backup>"));
    // The name must match the schema's element, and the values follow in that table's column
    // order: id, name, data. Nothing marks the end of a row; six values over three columns make
    // two rows.
    writer.BeginTable("Alpha");
    writer.WriteInt64(1);
    writer.WriteValue("caf\xe9", 4);
    // The length is passed because the value starts with a zero byte; taken as a C string it would
    // be empty.
    writer.WriteValue("\x00\x01\xff", 3);
    writer.WriteInt64(-7);
    writer.WriteNull();
    writer.WriteNull();
    writer.EndTable();
    // A table without rows still gets its record, which the dump shows as a record line with no
    // row line after it.
    writer.BeginTable("Empty");
    writer.EndTable();
    writer.BeginIdentities();
    writer.WriteIdentity("Alpha", 42);
    writer.Complete();
}

TEST(BackupFile, TheWriterLaysTheFileOutAsTheIndependentReaderReadsIt)
{
    BackupFolder folder;
    WriteSample(folder.Path(L"sample.bak"), "note");
    // The info text is dumped as hex, so "note" reads 6e6f7465. The name went in as the single
    // byte e9 and comes out as é, which shows that the reader decodes text values as one byte per
    // character, while the schema is two bytes per character.
    EXPECT_EQ(Dump(L"sample.bak"), "header 40 BDBDBHC 1 info=4\n"
                                   "info 6e6f7465\n"
                                   "server 15.0.2000\n"
                                   "schema dbo\n"
                                   "table Alpha id:int:4:0,name:nvarchar:100:1,data:image:16:1\n"
                                   "table Empty at:datetime:8:1\n"
                                   "record Alpha\n"
                                   "row 1|'café'|0x0001ff\n"
                                   "row -7|NULL|NULL\n"
                                   "record Empty\n"
                                   "identity Alpha 42\n");
}

TEST(BackupFile, TheReaderWalksWhatTheWriterWrote)
{
    BackupFolder folder;
    WriteSample(folder.Path(L"walk.bak"), "");
    backup::CFile file;
    ASSERT_TRUE(file.OpenExisting(folder.Path(L"walk.bak")));
    backup::CBackupReader reader(file);
    // Start comes before the first NextTable. After that the order is fixed: take a table, read
    // its values until HasMoreRows is false, take the next one, and read the identities when no
    // table is left.
    reader.Start();
    std::string name;
    std::vector<unsigned char> data;
    std::uint32_t length = 0;
    ASSERT_TRUE(reader.NextTable(name));
    EXPECT_EQ(name, "Alpha");
    std::vector<std::string> values;
    // HasMoreRows is asked before each value, not once per row, because the reader hands out a
    // flat run of values. ReadValue gives false for a NULL, and then data and length are not used.
    while (reader.HasMoreRows())
        values.push_back(reader.ReadValue(data, length)
                             ? std::string(reinterpret_cast<char const*>(data.data()), length)
                             : std::string("NULL"));
    // Two rows of three columns give six values. Index 1 is the name of the first row, index 5 the
    // data of the second. The ASSERT keeps the indexing below within bounds.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[1], "caf\xe9");
    EXPECT_EQ(values[5], "NULL");
    ASSERT_TRUE(reader.NextTable(name));
    EXPECT_EQ(name, "Empty");
    EXPECT_FALSE(reader.HasMoreRows());
    EXPECT_FALSE(reader.NextTable(name));
    std::vector<backup::CBackupReader::Identity> const ids = reader.ReadIdentities();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].name, "Alpha");
    EXPECT_EQ(ids[0].lastValue, 42);
}

TEST(BackupFile, ReadBackupInfoReadsTheHeaderAndTheTextOnly)
{
    BackupFolder folder;
    // Offsets, version and header size may be anything here; the magic, the 40 bytes and the info
    // length decide. A length of 3 before "abc" and five more bytes gives "abc", while a length of
    // 10 with only the five bytes of "short" behind the header is refused with 120. The length of
    // 0xffffffff must be refused the same way.
    struct Case {
        char const* what;
        std::string bytes;
        std::string info;    // when accepted
        unsigned int refusal; // message id, or 0
    } const cases[] = {
        {"no text", HeaderBytes(0, 40, 40), "", 0},
        {"text, then garbage never read", HeaderBytes(3, 0, 0) + "abc" + std::string(5, '\xff'), "abc", 0},
        {"another version and header size", HeaderBytes(2, 0, 0, 7, 99) + "hi", "hi", 0},
        {"a failed backup's zero offsets", HeaderBytes(1, 0, 0) + "x", "x", 0},
        {"39 bytes", HeaderBytes(0, 40, 40).substr(0, 39), "", 119},
        {"empty file", "", "", 119},
        {"another magic", WrongMagic(HeaderBytes(0, 0, 0)), "", 119},
        {"text longer than the file", HeaderBytes(10, 0, 0) + "short", "", 120},
        {"text of 4 GiB", HeaderBytes(0xffffffffu, 0, 0) + "x", "", 120},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses one file name. The stream behind Write truncates, so nothing of a
        // longer earlier case is left behind a shorter one.
        folder.Write(L"info.bak", c.bytes);
        try {
            EXPECT_EQ(backup::ReadBackupInfo(folder.Path(L"info.bak")), c.info);
            // Reached only when the call returned, so a case that should have been refused fails
            // here; its nonzero id differs from 0.
            EXPECT_EQ(c.refusal, 0u);
        } catch (ESystemException const& e) {
            EXPECT_EQ(MessageOf(e), c.refusal) << e.what();
        }
    }
    try {
        backup::ReadBackupInfo(folder.Path(L"missing.bak"));
        ADD_FAILURE() << "a missing file was read";
    } catch (ESystemException const& e) {
        EXPECT_EQ(MessageOf(e), 117u);
        EXPECT_EQ(static_cast<int>(e.get_value("Code")), 2); // ERROR_FILE_NOT_FOUND
    }
}

TEST(BackupFile, AnInformationTextNoReaderTakesIsNotWritten)
{
    BackupFolder folder;
    backup::CFile file;
    ASSERT_TRUE(file.Create(folder.Path(L"big.bak")));
    backup::CBackupWriter writer(file);
    try {
        // One character over the limit, the smallest length that must be refused.
        writer.Begin(std::string(backup::kMaxInfoLength + 1, 'i'));
        ADD_FAILURE() << "written";
    } catch (ESystemException const& e) {
        EXPECT_EQ(Action(e), ProviderText(122));
    }
    file.Close();
    // Create has already made the file, so it exists but holds no byte: Begin refuses before it
    // writes the header.
    EXPECT_EQ(folder.Read(L"big.bak"), "");
}

TEST(BackupFile, AnOpenFileIsNotSharedWithAnotherReader)
{
    BackupFolder folder;
    WriteSample(folder.Path(L"busy.bak"), "x");
    // This object has to stay open across the try block, since its handle is what blocks the
    // second open. The message is 117, the same as for a missing file; only the "Code" value, 32
    // against 2, tells the two apart.
    backup::CFile file;
    ASSERT_TRUE(file.OpenExisting(folder.Path(L"busy.bak")));
    try {
        backup::ReadBackupInfo(folder.Path(L"busy.bak"));
        ADD_FAILURE() << "opened twice";
    } catch (ESystemException const& e) {
        EXPECT_EQ(MessageOf(e), 117u);
        EXPECT_EQ(static_cast<int>(e.get_value("Code")), 32); // ERROR_SHARING_VIOLATION
    }
}

// Reads every record and value of the file as a restore would.
void ReadAll(std::wstring const& path)
{
    backup::CFile file;
    ASSERT_TRUE(file.OpenExisting(path));
    backup::CBackupReader reader(file);
    reader.Start();
    std::string name;
    std::vector<unsigned char> data;
    std::uint32_t length = 0;
    while (reader.NextTable(name))
        while (reader.HasMoreRows())
            reader.ReadValue(data, length);
}

TEST(BackupFile, DamagedFilesAreRefusedWithTheirMessages)
{
    BackupFolder folder;
    std::string const schema("<\0/\0", 4); // two code units are enough: nobody reads it
    // Puts the schema right behind the header and the records right behind the schema, so data
    // starts at 40 + 4 = 44 and the identity offset is the end of the records.
    auto file = [&](std::string const& records, std::uint64_t identityDelta = 0) {
        std::uint64_t const data = 40 + schema.size();
        return HeaderBytes(0, data, data + records.size() + identityDelta) + schema + records;
    };
    // The record opens with its own end as an absolute file offset, then the name length and the
    // name. The 44 is where the data starts, so the result is right only for the first record of a
    // file. For "T" with one 4-byte length the end is 44 + 12 + 1 + 4 = 61, which equals the
    // identity offset; a delta of 9 moves it to 70, past the data, and a delta of -5 to 56, before
    // the name is over.
    auto record = [](std::string const& name, std::string const& rows, std::int64_t endDelta = 0) {
        std::uint64_t const end = 44 + 12 + name.size() + rows.size() + endDelta;
        return U64(end) + U32(static_cast<std::uint32_t>(name.size())) + name + rows;
    };
    struct Case {
        char const* what;
        std::string bytes;
        unsigned int message;
    } const cases[] = {
        {"short header", HeaderBytes(0, 40, 40).substr(0, 30), 123},
        {"wrong magic", WrongMagic(HeaderBytes(0, 40, 40)), 119},
        {"zero offsets of a failed backup", HeaderBytes(0, 0, 0) + schema + record("T", U32(0)), 124},
        {"data offset past the end", HeaderBytes(0, 4096, 4096) + schema, 123},
        {"identity before the data", HeaderBytes(0, 44, 40) + schema, 123},
        {"a name of 34 bytes", file(record(std::string(34, 'n'), "")), 124},
        {"a name past the end", file(U64(60) + U32(30) + "abc"), 118},
        {"a record ending before its name", file(record("T", U32(0), -5)), 124},
        {"a record ending past the data", file(record("T", U32(0), 9)), 124},
        {"a value length past the record", file(record("T", U32(5) + "ab")), 125},
        {"a value length of 4 GiB", file(record("T", U32(0xffffffffu) + "ab")), 125},
        {"a value length cut short", file(record("T", "\x01\x00")), 124},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        folder.Write(L"damaged.bak", c.bytes);
        try {
            ReadAll(folder.Path(L"damaged.bak"));
            ADD_FAILURE() << "accepted";
        } catch (ESystemException const& e) {
            // Comparing the id matters as much as the refusal: it shows that the intended check
            // fired and not an earlier or later one.
            EXPECT_EQ(MessageOf(e), c.message) << e.what();
        }
    }
    // The name of 33 bytes is the longest accepted.
    folder.Write(L"longest.bak", file(record(std::string(33, 'n'), U32(0))));
    EXPECT_NO_THROW(ReadAll(folder.Path(L"longest.bak")));
}

TEST(BackupFile, AFileWrittenByTheIndependentWriterReadsBack)
{
    BackupFolder folder;
    // The info is given as hex: 6869 is "hi".
    BackupFolder::Write(L"contents.json", R"({"info": "6869", "tables": [
        {"name": "T", "columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "ntext"}],
         "rows": [[5, "x\u00e9"], [null, null]]}], "identities": [["T", 9]]})");
    int status = 0;
    std::string const out =
        RunReader("write '" + BackupFolder::Host(L"contents.json") + "' '" + BackupFolder::Host(L"py.bak") + "'", status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(backup::ReadBackupInfo(folder.Path(L"py.bak")), "hi");
    backup::CFile file;
    ASSERT_TRUE(file.OpenExisting(folder.Path(L"py.bak")));
    backup::CBackupReader reader(file);
    reader.Start();
    std::string name;
    std::vector<unsigned char> data;
    std::uint32_t length = 0;
    ASSERT_TRUE(reader.NextTable(name));
    EXPECT_EQ(name, "T");
    ASSERT_TRUE(reader.ReadValue(data, length));
    // An int column is stored in 8 bytes whatever its declared size, low byte first, so the 5 is
    // in data[0].
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(data[0], 5);
    ASSERT_TRUE(reader.ReadValue(data, length));
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(data.data()), length), "x\xe9");
    // The second row is two NULLs, and each needs its own ReadValue call before HasMoreRows turns
    // false.
    EXPECT_FALSE(reader.ReadValue(data, length));
    EXPECT_FALSE(reader.ReadValue(data, length));
    EXPECT_FALSE(reader.HasMoreRows());
    EXPECT_FALSE(reader.NextTable(name));
    EXPECT_EQ(reader.ReadIdentities().size(), 1u);
}

} // namespace
