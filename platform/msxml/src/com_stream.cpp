/*
 * Gives COM byte streams over a C stdio file and over a private copy of a memory block. The two
 * factory functions at the end choose the class and hand out an object whose count starts at one;
 * the last Release deletes it, which closes the file or frees the bytes. Each object keeps its own
 * position, so a read goes on where the one before it ended. File failures come back as HRESULTs
 * made from Win32 codes.
 */
#include "platform/com_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "com_object.h"
#include "platform/crt_file.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

using platform::msxml_detail::RefCounted;

// A last error of zero would turn into S_OK, so ERROR_GEN_FAILURE (31) takes its place and gives
// 0x8007001F. Must run before another call can change the last error.
HRESULT LastErrorResult()
{
    DWORD const code = GetLastError();
    return HRESULT_FROM_WIN32(code ? code : ERROR_GEN_FAILURE);
}

class FileStream final : public IStream, public RefCounted {
public:
    explicit FileStream(std::FILE* file) : m_file(file) {}
    PLATFORM_MSXML_UNKNOWN

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        std::size_t const got = std::fread(buffer, 1, size, m_file);
        if (read)
            *read = static_cast<ULONG>(got);
        if (got < size && std::ferror(m_file))
            return HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(errno));
        return got == size ? S_OK : S_FALSE;
    }
    HRESULT Write(void const* buffer, ULONG size, ULONG* written) override
    {
        std::size_t const put = std::fwrite(buffer, 1, size, m_file);
        if (written)
            *written = static_cast<ULONG>(put);
        // EIO stands in when errno is zero, so that a short write still has an error to report.
        // Bytes left in the stdio buffer may fail later, in Commit.
        return put == size ? S_OK : HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(errno ? errno : EIO));
    }
    HRESULT Commit(DWORD) override
    {
        return std::fflush(m_file) == 0 ? S_OK : HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(errno ? errno : EIO));
    }

private:
    ~FileStream() override { std::fclose(m_file); }
    void* Find(REFIID iid)
    {
        // The cast picks the IStream base, not RefCounted, which has its own address; the three
        // interfaces form a single chain, so one pointer answers for them.
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream)
            return static_cast<IStream*>(this);
        return nullptr;
    }

    std::FILE* m_file;
};

class MemStream final : public IStream, public RefCounted {
public:
    MemStream(BYTE const* data, UINT size) : m_bytes(data, data + size) {}
    PLATFORM_MSXML_UNKNOWN

    HRESULT Read(void* buffer, ULONG size, ULONG* read) override
    {
        // m_at stays within the size, so the subtraction cannot wrap. With 10 bytes and m_at at 8,
        // a read of 4 copies 2, moves m_at to 10 and gives S_FALSE; the next gives 0 bytes.
        std::size_t const n = std::min<std::size_t>(size, m_bytes.size() - m_at);
        if (n)
            std::memcpy(buffer, m_bytes.data() + m_at, n);
        m_at += n;
        if (read)
            *read = static_cast<ULONG>(n);
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(void const*, ULONG, ULONG* written) override
    {
        if (written)
            *written = 0;
        return E_ACCESSDENIED;
    }
    HRESULT Commit(DWORD) override { return S_OK; }

private:
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream)
            return static_cast<IStream*>(this);
        return nullptr;
    }

    std::vector<BYTE> m_bytes;
    std::size_t m_at = 0;
};

} // namespace

HRESULT SHCreateStreamOnFileW(wchar_t const* file, DWORD mode, IStream** stream)
{
    if (!stream)
        return E_POINTER;
    *stream = nullptr;
    if (!file)
        return E_INVALIDARG;
    wchar_t const* how = nullptr;
    // The low four bits hold the access and must agree with the create flag: 0x0 reads, 0x1001
    // writes, while 0x1 or 0x1000 alone is refused.
    if ((mode & 0xF) == STGM_READ && !(mode & STGM_CREATE))
        how = L"rb";
    else if ((mode & 0xF) == STGM_WRITE && (mode & STGM_CREATE))
        how = L"wb";
    else
        return E_INVALIDARG;
    std::FILE* const f = _wfopen(file, how);
    if (!f)
        return LastErrorResult();
    // The writer hands over a few KiB at a time; a larger buffer saves calls.
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    *stream = new (std::nothrow) FileStream(f);
    if (!*stream) {
        // No FileStream exists to own the file here, so it is closed by hand.
        std::fclose(f);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

IStream* SHCreateMemStream(BYTE const* data, UINT size)
{
    if (!data && size)
        return nullptr;
    try {
        // Both the object and its copy of the bytes can run out of memory; one handler turns
        // either into null.
        return new MemStream(data, data ? size : 0);
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
}
