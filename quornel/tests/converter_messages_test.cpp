/*
 * Tests the converter that swaps a message's file attachments for gzip files on the way out and
 * for their decompressed contents on the way in. Each test that converts sets up a CGzipFolders,
 * which supplies the service locator, a source folder and a work folder, then builds a message and
 * hands it to ConvertOutgoing or ConvertIncoming. The gzip program and Python stand on the other
 * side as independent readers and writers, so an error shared by both of the converter's
 * directions can't hide. The work folder's contents are checked as well, because the temporary
 * files live only as long as the messages that hold them.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "quornel/converter_messages.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"

#include "gzip_test_support.h"
#include "outside_tools.h"
#include "stream_bytes.h"

namespace quornel_test {
namespace {

using velix::messaging::CMessage;
using velix::messaging::IMessage;
using velix::network::CZlibConverterMessages;

// The action, body and task ID set here are the values the outgoing test looks for on the
// converted copy, so a change here needs the same change there.
SmartPtr<IMessage> CompressedMessage(bool compression = true)
{
    SmartPtr<IMessage> message(new CMessage(0, L"Agent.Upload", L"<Upload/>"));
    message->GetHeaders()->GetWellKnownHeaders().SetCompression(compression);
    message->GetHeaders()->GetWellKnownHeaders().SetTaskID(L"task-7");
    return message;
}

// A stream that is no file stream gives a marker text instead of an exception. The marker has 12
// characters, fewer than a folder and a GUID take, so ExpectTemporaryName reports it as a wrong
// length and prints it.
std::wstring FileNameOf(IMessage const& message, std::uint64_t index)
{
    SmartPtr<velix::data::IFileReadStream> file;
    if (!velix::data::QueryFileReadStream(message.GetAttachments().GetAt(index).GetStream(), file) || !file)
        return L"<not a file>";
    return file->GetFileName();
}

// "C:\work\" + a GUID text + the suffix.
void ExpectTemporaryName(std::wstring const& name, std::wstring const& folder, std::wstring const& suffix)
{
    ASSERT_EQ(folder.size() + 36 + suffix.size(), name.size()) << Utf8(name);
    EXPECT_EQ(folder, name.substr(0, folder.size()));
    EXPECT_TRUE(qe::CGuid::IsValid(name.substr(folder.size(), 36))) << Utf8(name);
    EXPECT_EQ(suffix, name.substr(folder.size() + 36));
}

// The script's text must hold no single quote.
std::string RunPython(std::string const& script, std::vector<std::string> const& arguments, int& status)
{
    // With -c, Python puts the first of the arguments into sys.argv[1], which is where the scripts
    // below start counting.
    std::string command = Python() + " -c " + Quoted(script);
    for (std::string const& argument : arguments)
        command += " " + Quoted(argument);
    return quornel_test::Run(command, status);
}

// The two refusals have different exception types: a null locator raises CNullArgumentException, a
// real locator without the manager service raises CArgumentException with a description. An
// exception of another type isn't caught here and fails the test by escaping it.
TEST(ZlibConverterMessages, RefusesALocatorWithoutAManager)
{
    try {
        CZlibConverterMessages(SmartPtr<qe::IServiceLocator>(), CZlibConverterMessages::kArchiverSize);
        ADD_FAILURE() << "nothing raised";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(L"spLocator", e.get_value("ArgumentName").as_wstring());
        EXPECT_EQ("velix::network::CZlibConverterMessages::CZlibConverterMessages",
                  e.get_value("SourceFunction").as_string());
    }
    // This locator exists but had no service put into it, so it gets past the null check and fails
    // on the lookup.
    SmartPtr<qe::IServiceLocator> const empty(new qe::CServiceLocator);
    try {
        CZlibConverterMessages(empty, CZlibConverterMessages::kArchiverSize);
        ADD_FAILURE() << "nothing raised";
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(L"spLocator", e.get_value("ArgumentName").as_wstring());
        EXPECT_EQ(L"The service locator holds no communication manager service.",
                  e.get_value("Description").as_wstring());
    }
}

TEST(ZlibConverterMessages, TheWorkFolderEndsInABackslashUnlessEmpty)
{
    // An empty folder must stay empty: a backslash added to it would name the root of the current
    // drive. A folder that already ends in a backslash must not get a second one.
    struct Case {
        std::wstring folder;
        std::wstring expected;
    };
    for (Case const& c : std::vector<Case>{{L"C:\\work", L"C:\\work\\"}, {L"C:\\work\\", L"C:\\work\\"}, {L"", L""}}) {
        CGzipFolders folders(true, c.folder);
        CZlibConverterMessages const converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
        EXPECT_EQ(c.expected, converter.GetWorkFolder()) << Utf8(c.folder);
    }
}

// Both name methods give work folder + new GUID + a suffix taken from the source's name, and
// neither needs the source to exist: none of the paths below is created.
TEST(ZlibConverterMessages, TemporaryNamesAreNewGuidsWithTheExtensions)
{
    CGzipFolders folders;
    CZlibConverterMessages const converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
    struct Case {
        bool compressed;
        std::wstring source;
        std::wstring suffix;
    };
    // The flag picks the method, CompressedName for true and DecompressedName for false.
    // Compressing keeps the last extension and adds .vtzlib, so archive.tar.gz gives .gz.vtzlib.
    // Decompressing drops a .vtzlib at the end and keeps the extension before it: x.txt.vtzlib
    // gives .txt, plain.vtzlib gives none. In 6f1e.vtzlib.tmp the .vtzlib isn't at the end, so
    // .tmp is the extension that stays.
    std::vector<Case> const cases{
        {true, L"C:\\src\\report.xml", L".xml.vtzlib"},
        {true, L"C:\\src\\noextension", L".vtzlib"},
        // A dot in a folder is no extension of the file.
        {true, L"C:\\src.d\\noextension", L".vtzlib"},
        {true, L"C:\\src\\archive.tar.gz", L".gz.vtzlib"},
        {false, L"C:\\work\\x.txt.vtzlib", L".txt"},
        {false, L"C:\\work\\6f1e.vtzlib.tmp", L".tmp"},
        {false, L"C:\\work\\plain.vtzlib", L""},
        {false, L"C:\\work.d\\plain.vtzlib", L""},
        {false, L"C:\\work\\data.bin", L".bin"},
    };
    for (Case const& c : cases) {
        std::wstring const first = c.compressed ? converter.CompressedName(c.source) : converter.DecompressedName(c.source);
        // The same source is asked for twice, since two attachments may come from one file and
        // must not overwrite each other in the work folder.
        std::wstring const second = c.compressed ? converter.CompressedName(c.source) : converter.DecompressedName(c.source);
        ExpectTemporaryName(first, L"C:\\work\\", c.suffix);
        EXPECT_NE(first, second) << "every name has a GUID of its own";
    }
}

// The comparison is exact: a missing header, another case, a 1 or an empty text all count as not
// compressed.
TEST(ZlibConverterMessages, OnlyTrueInTheCompressionHeaderMeansCompressed)
{
    SmartPtr<IMessage> const without(new CMessage(0, L"A"));
    EXPECT_FALSE(velix::network::IsCompressedMessage(*without));
    for (auto const& [text, expected] : std::vector<std::pair<std::wstring, bool>>{
             {L"true", true}, {L"false", false}, {L"TRUE", false}, {L"1", false}, {L"", false}}) {
        SmartPtr<IMessage> const message(new CMessage(0, L"A"));
        // The header is added as raw text because SetCompression takes a bool and couldn't produce
        // values such as TRUE or 1.
        message->GetHeaders()->Add(
            velix::messaging::HeaderKey(L"vq:Compression", velix::messaging::EnvelopeNamespace),
            _value_t(text));
        EXPECT_EQ(expected, velix::network::IsCompressedMessage(*message)) << Utf8(text);
    }
}

TEST(ZlibConverterMessages, AMessageWithoutFileAttachmentsIsPassedOnAsItIs)
{
    CGzipFolders folders;
    CZlibConverterMessages converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
    // Both messages carry the compression header, so it is the lack of file attachments that makes
    // the converter leave them alone.
    SmartPtr<IMessage> const bare = CompressedMessage();
    SmartPtr<IMessage> const memoryOnly = CompressedMessage();
    memoryOnly->GetAttachments().Add(L"m", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("ab", 2)));
    for (SmartPtr<IMessage> const& message : {bare, memoryOnly}) {
        // Comparing the pointers shows that the very same message comes back and not an equal
        // copy, in both directions.
        EXPECT_EQ(message.get(), converter.ConvertOutgoing(message).get());
        EXPECT_EQ(message.get(), converter.ConvertIncoming(message).get());
    }
    EXPECT_TRUE(folders.WorkFiles().empty());
}

// Outgoing files become gzip files that gzip and Python read back; every
// other attachment travels in its place, and the copy keeps action, body and headers.
TEST(ZlibConverterMessages, OutgoingFilesBecomeGzipFilesThatGzipAndPythonRead)
{
    CGzipFolders folders;
    std::string const report = MixedBytes(3 << 20, 1);
    std::string const data = MixedBytes(70000, 2);
    // SourceHost gives the path for the host's own file functions, Source the Windows path of the
    // same file for the product's streams. The file is written through the first and read through
    // the second.
    WriteFile(folders.SourceHost("report.xml"), report);
    WriteFile(folders.SourceHost("data"), data);
    SmartPtr<IMessage> const message = CompressedMessage();
    message->GetAttachments().Add(L"report", SmartPtr<velix::data::IReadStream>(
                                                 velix::data::CreateFileReadStream(CGzipFolders::Source(L"report.xml"))));
    // The memory attachment stands between two files, so a converter that moved the unconverted
    // ones to the front or the end would break the order checked below.
    message->GetAttachments().Add(L"memo", SmartPtr<velix::data::IReadStream>(velix::data::CreateMemoryReadStream("memo!", 5)));
    message->GetAttachments().Add(L"data", SmartPtr<velix::data::IReadStream>(
                                               velix::data::CreateFileReadStream(CGzipFolders::Source(L"data"))));

    CZlibConverterMessages converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
    SmartPtr<IMessage> const converted = converter.ConvertOutgoing(message);
    // Here a new message is required: the caller's own one must keep its uncompressed attachments.
    ASSERT_NE(message.get(), converted.get());
    EXPECT_EQ(L"Agent.Upload", converted->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"<Upload/>", converted->GetBody());
    EXPECT_EQ(L"task-7", converted->GetHeaders()->GetWellKnownHeaders().GetTaskID());
    EXPECT_TRUE(velix::network::IsCompressedMessage(*converted));
    ASSERT_EQ(3u, converted->GetAttachments().GetCount());
    EXPECT_EQ(3u, message->GetAttachments().GetCount()) << "the source keeps its attachments";

    EXPECT_EQ(L"report", converted->GetAttachments().GetAt(0).GetName());
    EXPECT_EQ(L"memo", converted->GetAttachments().GetAt(1).GetName());
    EXPECT_EQ(L"data", converted->GetAttachments().GetAt(2).GetName());
    // The attachments keep their names while the files behind them get new ones. Source data has
    // no extension, so its suffix is .vtzlib alone.
    ExpectTemporaryName(FileNameOf(*converted, 0), L"C:\\work\\", L".xml.vtzlib");
    ExpectTemporaryName(FileNameOf(*converted, 2), L"C:\\work\\", L".vtzlib");
    EXPECT_EQ("memo!", ReadAll(converted->GetAttachments().GetAt(1).GetStream()));

    // The bytes are held by reference, which is fine as long as report and data outlive the loop;
    // it spares a copy of 3 MiB.
    struct Expected {
        std::uint64_t index;
        std::string const& bytes;
    };
    for (Expected const& e : {Expected{0, report}, Expected{2, data}}) {
        std::string const host = folders.Host(FileNameOf(*converted, e.index));
        std::string const gz = ReadFile(host);
        ASSERT_GE(gz.size(), 2u);
        // A gzip file begins with these two bytes.
        EXPECT_EQ("\x1f\x8b", gz.substr(0, 2));
        // The result must be smaller than the source, which a gzip file holding its data merely
        // stored would not be. The test data therefore has to be compressible.
        EXPECT_LT(gz.size(), e.bytes.size());
        EXPECT_EQ(gz, ReadAll(converted->GetAttachments().GetAt(e.index).GetStream()));
        int status = -1;
        // The name needs its namespace here: inside a test body a bare Run would find the member
        // of testing::Test.
        quornel_test::Run("gzip -t " + Quoted(host) + " 2>&1", status);
        EXPECT_EQ(0, status) << "gzip -t";
        // Standard error isn't merged in this time, as its text would mix with the data being
        // compared. EXPECT_TRUE on the comparison keeps a failure from printing megabytes of
        // binary data.
        EXPECT_TRUE(quornel_test::Run("gzip -dc < " + Quoted(host), status) == e.bytes) << "gzip -dc";
        EXPECT_EQ(0, status);
        // The script writes to sys.stdout.buffer, the binary side of the output, so that no text
        // encoding touches the bytes.
        std::string const python =
            RunPython("import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())", {host}, status);
        EXPECT_TRUE(python == e.bytes) << "Python's gzip";
    }
}

// Files gzip-compressed by Python, with two members and the demultiplexer's
// spool name, come back as the original bytes; a file that is no gzip is copied.
TEST(ZlibConverterMessages, IncomingGzipFilesFromPythonAreDecompressed)
{
    CGzipFolders folders;
    std::string const first = MixedBytes(400000, 3);
    std::string const second = MixedBytes(1000, 4);
    WriteFile(folders.SourceHost("plain"), first);
    WriteFile(folders.SourceHost("second"), second);
    int status = -1;
    // The first output holds two gzip members, the first 1000 bytes at level 9 and the other
    // 399000 at level 1. A reader that stopped at the end of the first member would return 1000
    // bytes instead of 400000.
    RunPython("import gzip,sys\n"
              "d=open(sys.argv[1],\"rb\").read()\n"
              "open(sys.argv[2],\"wb\").write(gzip.compress(d[:1000],9)+gzip.compress(d[1000:],1))\n"
              "open(sys.argv[3],\"wb\").write(gzip.compress(open(sys.argv[4],\"rb\").read()))\n",
              {folders.SourceHost("plain"), folders.SourceHost("two.txt.vtzlib"), folders.SourceHost("spool.vtzlib.tmp"),
               folders.SourceHost("second")},
              status);
    ASSERT_EQ(0, status);

    SmartPtr<IMessage> const message = CompressedMessage();
    // Each attachment is named after its file, so the check on the names below can tell the two
    // apart.
    for (std::wstring const name : {L"two.txt.vtzlib", L"spool.vtzlib.tmp", L"plain"})
        message->GetAttachments().Add(name, SmartPtr<velix::data::IReadStream>(
                                                velix::data::CreateFileReadStream(CGzipFolders::Source(name))));
    CZlibConverterMessages converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
    SmartPtr<IMessage> const converted = converter.ConvertIncoming(message);
    ASSERT_EQ(3u, converted->GetAttachments().GetCount());
    // The suffixes follow the rules for DecompressedName: .txt is left once .vtzlib is gone, .tmp
    // stays, and plain has none. The last one still gets a file of its own in the work folder
    // although nothing was decompressed.
    ExpectTemporaryName(FileNameOf(*converted, 0), L"C:\\work\\", L".txt");
    ExpectTemporaryName(FileNameOf(*converted, 1), L"C:\\work\\", L".tmp");
    ExpectTemporaryName(FileNameOf(*converted, 2), L"C:\\work\\", L"");
    // The attachment's name still ends in .vtzlib; the conversion changes the file and leaves the
    // name alone.
    EXPECT_EQ(L"two.txt.vtzlib", converted->GetAttachments().GetAt(0).GetName());
    EXPECT_TRUE(ReadAll(converted->GetAttachments().GetAt(0).GetStream()) == first);
    EXPECT_TRUE(ReadAll(converted->GetAttachments().GetAt(1).GetStream()) == second);
    EXPECT_TRUE(ReadAll(converted->GetAttachments().GetAt(2).GetStream()) == first);
}

// Every file written is deleted once its message lets go of it; what the
// deletion service is given by ReleaseFileAttachments goes the same way.
TEST(ZlibConverterMessages, TemporaryFilesGoWithTheirMessages)
{
    CGzipFolders folders;
    WriteFile(folders.SourceHost("a.xml"), MixedBytes(10000, 5));
    SmartPtr<IMessage> message = CompressedMessage();
    message->GetAttachments().Add(L"a", SmartPtr<velix::data::IReadStream>(
                                            velix::data::CreateFileReadStream(CGzipFolders::Source(L"a.xml"))));
    CZlibConverterMessages converter(folders.Locator(), CZlibConverterMessages::kArchiverSize);
    SmartPtr<IMessage> compressed = converter.ConvertOutgoing(message);
    // The outgoing result is fed straight back in, so two temporary files exist at once: the
    // compressed one and the restored one.
    SmartPtr<IMessage> restored = converter.ConvertIncoming(compressed);
    EXPECT_EQ(2u, folders.WorkFiles().size());
    EXPECT_TRUE(ReadAll(restored->GetAttachments().GetAt(0).GetStream()) == ReadFile(folders.SourceHost("a.xml")));
    // Replacing the pointers drops the last references. The check comes right after, so the files
    // must be gone by the time the release returns.
    compressed = SmartPtr<IMessage>();
    restored = SmartPtr<IMessage>();
    EXPECT_TRUE(folders.WorkFiles().empty());

    // The message here is the original one, so the file put up for deletion is the source itself
    // and not one of the converter's. It survives the call because the message still holds the
    // stream.
    velix::network::ReleaseFileAttachments(*message, SmartPtr<qe::IAsyncDeleteFileService>(folders.DeleteService()));
    EXPECT_TRUE(std::filesystem::exists(folders.SourceHost("a.xml"))) << "deleted only as the stream goes";
    message = SmartPtr<IMessage>();
    EXPECT_FALSE(std::filesystem::exists(folders.SourceHost("a.xml")));
}

// A conversion that fails leaves none of its files behind, with or without
// a deletion service: a source that is missing, a damaged or truncated gzip
// file, and one that decompresses beyond the converter's limit.
TEST(ZlibConverterMessages, FailuresLeaveNoFilesBehind)
{
    for (bool const withService : {true, false}) {
        CGzipFolders folders(withService);
        WriteFile(folders.SourceHost("ok.bin"), MixedBytes(5000, 6));
        int status = -1;
        // From one valid gzip file d the script makes half of it, a damaged copy and an intact
        // copy. The damage leaves the first 12 bytes alone and flips bits in the next 28, so the
        // file still starts as gzip and fails inside the compressed data. The other file packs 8
        // MiB of zeros, which deflate shrinks to a few kilobytes, so its size on disk gives no
        // hint of what comes out.
        RunPython("import gzip,sys\n"
                  "d=gzip.compress(open(sys.argv[1],\"rb\").read())\n"
                  "open(sys.argv[2],\"wb\").write(d[:len(d)//2])\n"
                  "open(sys.argv[3],\"wb\").write(d[:12]+bytes(b^0x55 for b in d[12:40])+d[40:])\n"
                  "open(sys.argv[4],\"wb\").write(gzip.compress(bytes(8<<20),9))\n"
                  "open(sys.argv[5],\"wb\").write(d)\n",
                  {folders.SourceHost("ok.bin"), folders.SourceHost("truncated.vtzlib"),
                   folders.SourceHost("damaged.vtzlib"), folders.SourceHost("bomb.vtzlib"),
                   folders.SourceHost("ok.bin.vtzlib")},
                  status);
        ASSERT_EQ(0, status);
        // The third argument limits what may be decompressed to 1 MiB, 1048576 bytes. The 5000
        // bytes of ok.bin stay well below it, the 8 MiB file goes beyond it eight times over.
        CZlibConverterMessages converter(folders.Locator(), CZlibConverterMessages::kArchiverSize, 1 << 20);
        EXPECT_EQ(1u << 20, converter.GetMaxDecompressedSize());

        struct Case {
            char const* what;
            bool outgoing;
            std::wstring failing;
        };
        // One converter serves all four cases in turn, so a failure must not leave it unable to
        // convert the good file of the next case.
        for (Case const& c : std::vector<Case>{{"missing source", true, L"missing.bin"},
                                               {"truncated", false, L"truncated.vtzlib"},
                                               {"damaged", false, L"damaged.vtzlib"},
                                               {"bomb", false, L"bomb.vtzlib"}}) {
            SmartPtr<IMessage> const message = CompressedMessage();
            // A file that converts comes first, so that the failure has something to clean up.
            message->GetAttachments().Add(
                L"ok", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                           CGzipFolders::Source(c.outgoing ? L"ok.bin" : L"ok.bin.vtzlib"))));
            // For the missing source, making the stream isn't expected to raise: this call stands
            // outside EXPECT_THROW, and the error has to come from the conversion.
            message->GetAttachments().Add(L"bad", SmartPtr<velix::data::IReadStream>(
                                                      velix::data::CreateFileReadStream(CGzipFolders::Source(c.failing))));
            EXPECT_THROW(c.outgoing ? converter.ConvertOutgoing(message) : converter.ConvertIncoming(message), EGeneric)
                << c.what;
            // The message is still alive here, so the output of its good attachment must have been
            // removed by the failed conversion and not by the message's end.
            EXPECT_TRUE(folders.WorkFiles().empty()) << c.what << (withService ? " with" : " without") << " a service";
        }
    }
}

} // namespace
} // namespace quornel_test
