#include "qe/archiver.h"

#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gz_wide_open.h"
#include "ko/file.h"
#include "ko/strings.h"
#include "platform/catch_all.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

char const* const kZlibError = "zlib error";

char const* const kCompress = "qe::CZlibArchiver::Compress";
char const* const kDecompress = "qe::CZlibArchiver::Decompress";
char const* const kConstructor = "qe::CZlibArchiver::CZlibArchiver";

[[noreturn]] void ThrowZlibText(std::wstring const& text, char const* function, int line)
{
    Guard::ThrowException(named_value(kZlibError, text), QE_THROW_PLACE_AT(line, function));
}

[[noreturn]] void ThrowCallFailed(char const* call, long long result, char const* function, int line)
{
    ThrowZlibText(FormatResourceMessage(msg::ZlibCallFailed, call, result), function, line);
}

// One zlib gzip stream for the length of one file operation.
class GzFile : private noncopyable {
public:
    GzFile(std::wstring const& path, char const* mode) : m_path(path), m_file(gzopen_w(path.c_str(), mode))
    {
        if (!m_file)
            ThrowCallFailed("gzopen", 0, "`anonymous namespace'::GzFile::GzFile", __LINE__);
    }

    ~GzFile()
    {
        if (m_file)
            ::gzclose(m_file);
    }

    void Write(BYTE const* data, DWORD count)
    {
        int const written = ::gzwrite(m_file, data, count);
        if (written <= 0)
            ThrowZlibError(errno);
        if (static_cast<DWORD>(written) != count)
            ThrowCallFailed("gzwrite", written, "`anonymous namespace'::GzFile::Write", __LINE__);
    }

    // The count of decompressed bytes, 0 at the end of the stream.
    DWORD Read(BYTE* buffer, DWORD size)
    {
        int const got = ::gzread(m_file, buffer, size);
        if (got < 0)
            ThrowZlibError(errno);
        return static_cast<DWORD>(got);
    }

    // The reader gives the bytes it decoded from a stream that ends early and
    // then reports the end like any other; only its error state tells.
    void CheckEnd()
    {
        int code = Z_OK;
        ::gzerror(m_file, &code);
        if (code != Z_OK)
            ThrowZlibError(errno);
    }

    // Closing a written stream writes the rest of the deflate data and the
    // trailer: a failure there leaves a stream without its end.
    void Close()
    {
        gzFile const file = m_file;
        m_file = nullptr;
        int const result = ::gzclose(file);
        if (result == Z_ERRNO)
            Guard::ThrowSystemException(static_cast<int>(platform::Win32FromErrno(errno)),
                                        QE_THROW_PLACE("`anonymous namespace'::GzFile::Close"));
        CheckResult(result);
    }

    static void CheckResult(int result)
    {
        if (result == Z_OK)
            return;
        ThrowZlibText(ResultName(result), "`anonymous namespace'::GzFile::CheckResult", __LINE__);
    }

private:
    [[noreturn]] void ThrowZlibError(int error)
    {
        int code = Z_OK;
        char const* const text = ::gzerror(m_file, &code);
        if (code == Z_ERRNO)
            Guard::ThrowSystemException(static_cast<int>(platform::Win32FromErrno(error)),
                                        QE_THROW_PLACE("`anonymous namespace'::GzFile::ThrowZlibError"));
        if (text) {
            // zlib puts the path it opened in front of its message: the
            // caller's own path, not the host's, is the one that means
            // something to it.
            std::string message(text);
            std::string const host = platform::HostPathFromWindows(m_path) + ": ";
            if (message.compare(0, host.size(), host) == 0)
                message = as_string(m_path) + message.substr(host.size() - 2);
            Guard::ThrowException(named_value(kZlibError, message),
                                  QE_THROW_PLACE("`anonymous namespace'::GzFile::ThrowZlibError"));
        }
        CheckResult(code);
        // A code of Z_OK with no text: nothing more to say than that.
        ThrowZlibText(std::wstring(), "`anonymous namespace'::GzFile::ThrowZlibError", __LINE__);
    }

    static std::wstring ResultName(int result)
    {
        switch (result) {
        case Z_STREAM_END:
            return L"Z_STREAM_END";
        case Z_NEED_DICT:
            return L"Z_NEED_DICT";
        case Z_ERRNO:
            return L"Z_ERRNO";
        case Z_STREAM_ERROR:
            return L"Z_STREAM_ERROR";
        case Z_DATA_ERROR:
            return L"Z_DATA_ERROR";
        case Z_MEM_ERROR:
            return L"Z_MEM_ERROR";
        case Z_BUF_ERROR:
            return L"Z_BUF_ERROR";
        case Z_VERSION_ERROR:
            return L"Z_VERSION_ERROR";
        default:
            return L"unknown zlib.lib code";
        }
    }

    std::wstring const m_path;
    gzFile m_file;
};

// Removes the destination of a file operation that did not finish. Armed only
// once the operation has opened (and so owns) the file; declared before the
// destination's handles, so that they are closed when it acts.
class CRemoveUnfinished : private noncopyable {
public:
    explicit CRemoveUnfinished(std::wstring const& path) : m_path(path) {}
    ~CRemoveUnfinished()
    {
        if (!m_armed)
            return;
        try {
            ::DeleteFileW(m_path.c_str());
        } VELIX_CATCH_EVERYTHING {
            // Nothing may leave while the failure that brought us here does.
        }
    }
    void Arm() noexcept { m_armed = true; }
    void Finished() noexcept { m_armed = false; }

private:
    std::wstring const& m_path;
    bool m_armed = false;
};

// Whether the operation may go on; no handlers, no reports.
bool Report(ArchiverProgress& progress, ULONGLONG done, ULONGLONG total)
{
    return progress.IsEmpty() || progress.Invoke(done, total);
}

[[noreturn]] void ThrowAborted(unsigned int message, char const* function, int line)
{
    Guard::ThrowAbortOperationException(LoadResourceString(message), QE_THROW_PLACE_AT(line, function));
}

} // namespace

CZlibArchiver::CZlibArchiver(ULONG bufferSize, ULONGLONG maxDecompressedSize)
    : m_bufferSize(bufferSize), m_maxDecompressedSize(maxDecompressedSize)
{
    // A zero-sized chunk reads as the end of every stream.
    if (bufferSize == 0)
        Guard::ThrowArgumentOutOfRangeException(L"bufferSize", L"1..4294967295", QE_THROW_PLACE(kConstructor));
}

ULONG CZlibArchiver::Compress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG destinationCapacity)
{
    uLongf length = destinationCapacity;
    GzFile::CheckResult(::compress(destination, &length, source, sourceLength));
    return static_cast<ULONG>(length);
}

void CZlibArchiver::Decompress(BYTE const* source, ULONG sourceLength, BYTE* destination, ULONG expectedLength)
{
    uLongf length = expectedLength;
    GzFile::CheckResult(::uncompress(destination, &length, source, sourceLength));
    if (length != expectedLength)
        ThrowZlibText(L"Unexpected amount of data", kDecompress, __LINE__);
}

ULONG CZlibArchiver::GetMaxCompressedSize(ULONG sourceLength)
{
    // zlib's long is wider here than on Windows; the bound wraps as it does there.
    return static_cast<ULONG>(::compressBound(sourceLength));
}

ULONGLONG CZlibArchiver::Compress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                                  ArchiverProgress const& progressIn)
{
    ArchiverProgress progress(progressIn);
    TFile source(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 OPEN_EXISTING);
    std::vector<BYTE> buffer(m_bufferSize);
    ULONGLONG const total = source.GetFileSize();
    CRemoveUnfinished unfinished(destinationPath);
    GzFile destination(destinationPath, "wb9");
    unfinished.Arm();
    ULONGLONG done = 0;
    while (done < total) {
        if (!Report(progress, done, total))
            ThrowAborted(msg::CompressionAborted, kCompress, __LINE__);
        DWORD const got = source.ReadFile(buffer.data(), m_bufferSize);
        done += got;
        // A source that shrank gives 0 here, which zlib refuses to write.
        destination.Write(buffer.data(), got);
    }
    destination.Close();
    TFile written(destinationPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS);
    ULONGLONG const size = written.GetFileSize();
    unfinished.Finished();
    return size;
}

ULONGLONG CZlibArchiver::Decompress(std::wstring const& sourcePath, std::wstring const& destinationPath,
                                    ArchiverProgress const& progressIn)
{
    ArchiverProgress progress(progressIn);
    CRemoveUnfinished unfinished(destinationPath);
    // Created anew: old bytes past a shorter result would corrupt it.
    TFile destination(destinationPath.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS);
    unfinished.Arm();
    std::vector<BYTE> buffer(m_bufferSize);
    GzFile source(sourcePath, "rb");
    ULONGLONG done = 0;
    for (;;) {
        if (!Report(progress, done, 0))
            ThrowAborted(msg::DecompressionAborted, kDecompress, __LINE__);
        DWORD const got = source.Read(buffer.data(), m_bufferSize);
        if (got == 0) {
            source.CheckEnd();
            if (!Report(progress, done, done))
                ThrowAborted(msg::DecompressionAborted, kDecompress, __LINE__);
            break;
        }
        if (got > m_maxDecompressedSize - done)
            ThrowZlibText(FormatResourceMessage(msg::ZlibOutputTooLarge, m_maxDecompressedSize), kDecompress,
                          __LINE__);
        done += got;
        DWORD const written = destination.WriteFile(buffer.data(), got);
        if (written != got)
            ThrowCallFailed("TFile::WriteFile", written, kDecompress, __LINE__);
    }
    ULONGLONG const size = destination.GetFileSize();
    unfinished.Finished();
    return size;
}

} // namespace qe
