#include "qe/crypt_data_service.h"

#include "ko/type_name.h"
#include "platform/data_protection.h"
#include "platform/local_memory.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

ko::type_name_registration<ICryptDataService> const kInterfaceName("struct qe::ICryptDataService");
ko::type_name_registration<CCryptDataService> const kCryptDataServiceName("class qe::CCryptDataService");

wchar_t const kDescription[] = L"CCryptDataService";

// The output of the system call, given back on every path; plain text is
// wiped first, ciphertext is not.
class OutputBlob {
public:
    explicit OutputBlob(bool wipe) : m_wipe(wipe) {}
    ~OutputBlob()
    {
        if (!blob.pbData)
            return;
        if (m_wipe)
            SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
    OutputBlob(OutputBlob const&) = delete;
    OutputBlob& operator=(OutputBlob const&) = delete;

    bool Empty() const { return blob.cbData == 0 || !blob.pbData; }

    DATA_BLOB blob{0, nullptr};

private:
    bool m_wipe;
};

DWORD ProtectFlags(ICryptDataService::ProtectFlag flag)
{
    return flag == ICryptDataService::LocalMachine ? CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE
                                                   : CRYPTPROTECT_UI_FORBIDDEN;
}

// Opens the blob into out. Any failure is error 13, raised at the caller's place.
void Unprotect(std::vector<unsigned char> const& data, OutputBlob& out, char const* function, int line)
{
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    if (data.size() > 0xFFFFFFFFu || !CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob))
        Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA), SourceFileValue(__FILE__),
                                    SourceLineValue(line), SourceFunctionValue(function));
}

} // namespace

std::vector<unsigned char> CCryptDataService::ProtectData(unsigned char const* data, ULONG size,
                                                          ProtectFlag flag) const
{
    DATA_BLOB in{size, const_cast<BYTE*>(data)};
    OutputBlob out(false);
    if (!CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, ProtectFlags(flag), &out.blob))
        Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                    QE_THROW_PLACE("qe::CCryptDataService::ProtectData"));
    return std::vector<unsigned char>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

std::vector<unsigned char> CCryptDataService::ProtectData(std::vector<unsigned char> const& data,
                                                          ProtectFlag flag) const
{
    if (data.empty())
        return {};
    if (data.size() > 0xFFFFFFFFu)
        Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_PARAMETER),
                                    QE_THROW_PLACE("qe::CCryptDataService::ProtectData"));
    return ProtectData(data.data(), static_cast<ULONG>(data.size()), flag);
}

std::vector<unsigned char> CCryptDataService::ProtectData(SecureBuf<wchar_t, 0> const& data, ProtectFlag flag) const
{
    OutputBlob out(false);
    {
        SecurePlainText<wchar_t> const plain = data.GetPlainText();
        DATA_BLOB in{static_cast<DWORD>(plain.Size()),
                     const_cast<BYTE*>(reinterpret_cast<BYTE const*>(plain.UnitData()))};
        if (!CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, ProtectFlags(flag), &out.blob))
            Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("qe::CCryptDataService::ProtectData"));
    } // the plain text is wiped here, before the result is made
    return std::vector<unsigned char>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

std::vector<unsigned char> CCryptDataService::UnprotectData(std::vector<unsigned char> const& data) const
{
    if (data.empty())
        return {};
    OutputBlob out(true);
    Unprotect(data, out, "qe::CCryptDataService::UnprotectData", __LINE__);
    if (out.Empty())
        return {};
    return std::vector<unsigned char>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

SecureBuf<wchar_t, 0> CCryptDataService::UnprotectDataSecure(std::vector<unsigned char> const& data) const
{
    if (data.empty())
        return SecureBuf<wchar_t, 0>();
    OutputBlob out(true);
    Unprotect(data, out, "qe::CCryptDataService::UnprotectDataSecure", __LINE__);
    if (out.Empty())
        return SecureBuf<wchar_t, 0>();
    return SecureBuf<wchar_t, 0>(reinterpret_cast<char16_t*>(out.blob.pbData), out.blob.cbData / 2);
}

} // namespace qe
