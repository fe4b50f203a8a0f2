#include <algorithm>

#include "csp_container_impl.h"
#include "streams.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

namespace velix::data {

namespace {

class CDemuxItem : public CItemDemultiplexer {
public:
    CDemuxItem(std::wstring const& name, SmartPtr<IReadStream> const& spOptions, SmartPtr<IReadStream> const& spData)
        : m_name(name), m_spOptions(spOptions), m_spData(spData)
    {
    }

    SmartPtr<IReadStream> GetData() override { return m_spData; }
    std::wstring GetName() override { return m_name; }
    SmartPtr<IReadStream> GetOptions() override { return m_spOptions; }

private:
    std::wstring m_name;
    SmartPtr<IReadStream> m_spOptions;
    SmartPtr<IReadStream> m_spData;
};

// Keeps the demultiplexer alive while one of its enumerators is.
template <class Adapter>
class COwnedEnumerator : public qe::CVectorEnumerator<Adapter> {
public:
    COwnedEnumerator(Adapter const* adapter, SmartPtr<SmartPtrObj> const& owner)
        : qe::CVectorEnumerator<Adapter>(adapter), m_owner(owner)
    {
    }

private:
    SmartPtr<SmartPtrObj> m_owner;
};

void Store(IWriteStream& store, std::uint8_t const* bytes, std::uint64_t count)
{
    // A store that takes fewer bytes (a full disk) would leave a hole in the
    // item; the write ends here rather than offer the same bytes again.
    if (store.Write(bytes, count) != count)
        qe::Guard::ThrowInvalidOperationException(L"invalid write data",
                                                  LoadResourceString(velix::msg::ContainerStoreShortWrite),
                                                  QE_THROW_PLACE("velix::data::CCSPDemultiplexer::CCSPItem::Write"));
}

[[noreturn]] void ThrowDataType()
{
    qe::Guard::ThrowArgumentException(L"m_cspHeader.m_dataType",
                                      QE_THROW_PLACE("velix::data::CCSPDemultiplexer::CCSPItem::CreateData"));
}

[[noreturn]] void ThrowTooLarge()
{
    qe::Guard::ThrowArgumentException(L"m_cspHeader.m_dataLength", LoadResourceString(velix::msg::ContainerItemTooLarge),
                                      QE_THROW_PLACE("velix::data::CCSPDemultiplexer::CCSPItem::CCSPItem"));
}

// A + B within the limit, without overflow.
bool Fits(std::uint64_t used, std::uint64_t more, std::uint64_t limit) { return used <= limit && more <= limit - used; }

} // namespace

struct CCSPDemultiplexer::CCSPItem {
    CCSPHeader m_header;
    std::uint64_t m_options = 0;
    std::uint64_t m_streamId = 0;
    std::uint64_t m_data = 0;
    // What the item spends of the limits.
    std::uint64_t m_memoryBytes = 0;
    std::uint64_t m_fileBytes = 0;
    SmartPtr<IWriteStream> m_spData;
    SmartPtr<IStringWriteStream> m_spDataString;
    SmartPtr<IMemoryWriteStream> m_spDataMemory;
    SmartPtr<IFileWriteStream> m_spDataFile;
    SmartPtr<IMemoryWriteStream> m_spOptions;
    SmartPtr<IStringWriteStream> m_spStreamID;
    // The temporary file of a file item, while this item owns it.
    std::wstring m_fileName;

    std::uint64_t Received() const { return CCSPHeader::kSize + m_options + m_streamId + m_data; }
    bool Complete() const { return Received() == m_header.ItemLength(); }

    // Takes what the item still lacks of the bytes, in body order.
    std::uint64_t Write(std::uint8_t const* bytes, std::uint64_t count)
    {
        std::uint64_t taken = 0;
        auto part = [&](IWriteStream* store, std::uint64_t& got, std::uint64_t length) {
            std::uint64_t const share = std::min(count - taken, length - got);
            if (share == 0)
                return;
            Store(*store, bytes + taken, share);
            got += share;
            taken += share;
        };
        part(m_spOptions.get(), m_options, m_header.m_optionsLength);
        part(m_spStreamID.get(), m_streamId, m_header.m_streamIdLength);
        part(m_spData.get(), m_data, m_header.m_dataLength);
        return taken;
    }

    // Closes and deletes the temporary file unless a completed item took it.
    void DeleteFile() noexcept
    {
        if (m_fileName.empty())
            return;
        try {
            m_spDataFile->Close();
        } VELIX_CATCH_EVERYTHING {
        }
        m_spData = nullptr;
        m_spDataFile = nullptr;
        DeleteFileW(m_fileName.c_str());
        m_fileName.clear();
    }
};

CCSPDemultiplexer::CCSPDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                     std::wstring const& tempFolder, CCSPLimits const& limits)
    : m_spStreamFactories(spStreamFactories), m_tempFolder(tempFolder.empty() ? L"." : tempFolder), m_limits(limits)
{
    if (m_tempFolder.back() != L'\\' && m_tempFolder.back() != L'/')
        m_tempFolder += L'\\';
}

CCSPDemultiplexer::~CCSPDemultiplexer() { DropItem(); }

std::uint64_t CCSPDemultiplexer::GetSize() { return m_total + (m_current ? m_current->Received() : 0); }

void CCSPDemultiplexer::Reset()
{
    DropItem();
    for (SmartPtr<CItemDemultiplexer> const& item : m_items) {
        if (SmartPtr<IReadStream> const data = item->GetData())
            data->Reset();
        if (SmartPtr<IReadStream> const options = item->GetOptions())
            options->Reset();
    }
}

std::uint64_t CCSPDemultiplexer::Write(void const* buffer, std::uint64_t count)
{
    auto const* const bytes = static_cast<std::uint8_t const*>(buffer);
    std::uint64_t taken = 0;
    if (!bytes)
        return 0;
    try {
        while (taken < count) {
            if (!m_current) {
                if (count - taken < CCSPHeader::kSize)
                    qe::Guard::ThrowArgumentException(L"buffSize", LoadResourceString(velix::msg::ContainerHeaderShort),
                                                      QE_THROW_PLACE("velix::data::CCSPDemultiplexer::PreProcessing"));
                PreProcessing(bytes + taken);
                taken += CCSPHeader::kSize;
            }
            taken += m_current->Write(bytes + taken, count - taken);
            if (m_current->Complete())
                FinishItem();
        }
    } catch (...) {
        // The item the error ended never reaches a caller.
        DropItem();
        throw;
    }
    return taken;
}

void CCSPDemultiplexer::PreProcessing(std::uint8_t const* header)
{
    char const* const function = "velix::data::CCSPDemultiplexer::CCSPItem::CCSPItem";
    auto item = std::make_unique<CCSPItem>();
    CCSPHeader& h = item->m_header;
    h = CCSPHeader::FromBytes(header);
    if (h.m_magic != CCSPHeader::kMagic)
        qe::Guard::ThrowArgumentException(L"invalid format", QE_THROW_PLACE(function));
    if (h.m_version > CCSPHeader::kVersion)
        qe::Guard::ThrowArgumentException(L"invalid version", QE_THROW_PLACE(function));

    // Checked against the limits before anything of the item is stored.
    std::uint64_t const inMemory = std::uint64_t{h.m_optionsLength} + h.m_streamIdLength;
    item->m_memoryBytes = inMemory;
    if (h.m_dataLength != 0) {
        if (h.m_dataType == CCSPHeader::File)
            item->m_fileBytes = h.m_dataLength;
        else if (h.m_dataType == CCSPHeader::String || h.m_dataType == CCSPHeader::Memory)
            item->m_memoryBytes += std::min<std::uint64_t>(h.m_dataLength, ~0ull - inMemory);
        else
            ThrowDataType();
    }
    if (!Fits(m_memoryBytes, item->m_memoryBytes, m_limits.m_maxMemoryBytes) ||
        !Fits(m_fileBytes, item->m_fileBytes, m_limits.m_maxFileBytes))
        ThrowTooLarge();

    if (h.m_dataLength != 0) {
        switch (h.m_dataType) {
        case CCSPHeader::File:
            item->m_fileName = m_tempFolder + qe::CGuid().toString() + L".vtzlib.tmp";
            item->m_spDataFile = SpoolFile(item->m_fileName);
            item->m_spData = item->m_spDataFile;
            break;
        case CCSPHeader::Memory:
            item->m_spDataMemory = m_spStreamFactories->CreateMemoryWriteStream();
            item->m_spData = item->m_spDataMemory;
            break;
        default:
            item->m_spDataString = m_spStreamFactories->CreateStringWriteStream();
            item->m_spData = item->m_spDataString;
            break;
        }
    }
    if (h.m_optionsLength != 0)
        item->m_spOptions = m_spStreamFactories->CreateMemoryWriteStream();
    if (h.m_streamIdLength != 0)
        item->m_spStreamID = m_spStreamFactories->CreateStringWriteStream();

    m_memoryBytes += item->m_memoryBytes;
    m_fileBytes += item->m_fileBytes;
    m_current = std::move(item);
}

SmartPtr<IFileWriteStream> CCSPDemultiplexer::SpoolFile(std::wstring const& path)
{
    try {
        SmartPtr<IFileWriteStream> const file = m_spStreamFactories->CreateFileWriteStream(path);
        // A file stream opens its file with the first write: an empty one
        // opens it now, before the item's first byte is taken.
        BYTE const none = 0;
        file->Write(&none, 0);
        return file;
    } catch (EGeneric const& e) {
        // Nothing the peer sent is wrong: the folder is missing or closed to
        // us, which only whoever runs this process can mend; they are told
        // which folder. The system's code stays what it was.
        _value_t const code = e.get_value("Code");
        qe::Guard::ThrowSystemException(
            code.has_value() ? code.as_int() : static_cast<int>(ERROR_PATH_NOT_FOUND),
            qe::Guard::NV(qe::Guard::Param_Description, _value_t(FormatResourceMessage(velix::msg::ContainerSpoolFolder,
                                                                                       m_tempFolder))),
            QE_THROW_PLACE("velix::data::CCSPDemultiplexer::PreProcessing"));
    }
}

SmartPtr<IReadStream> CCSPDemultiplexer::StringForRead(IStringWriteStream& store)
{
    // Our own factories' string streams hand their bytes over: the envelope
    // is the largest item of most messages, and turning it into text and
    // back into bytes only to copy it costs more than the rest of its way.
    // The bytes are those the text would give: whole UTF-16 units.
    auto* const own = dynamic_cast<CStringStream*>(&store);
    if (own && dynamic_cast<CStreamFactories*>(m_spStreamFactories.get())) {
        std::vector<std::uint8_t> bytes = own->TakeBytes();
        if (bytes.size() % 2 != 0)
            bytes.pop_back();
        return SmartPtr<IReadStream>(static_cast<IStringReadStream*>(new CStringStream(std::move(bytes))));
    }
    return SmartPtr<IReadStream>(m_spStreamFactories->CreateStringReadStream(store.GetString()));
}

void CCSPDemultiplexer::FinishItem()
{
    CCSPItem& item = *m_current;
    SmartPtr<IReadStream> data;
    if (item.m_spData) {
        switch (item.m_header.m_dataType) {
        case CCSPHeader::String:
            data = StringForRead(*item.m_spDataString);
            break;
        case CCSPHeader::Memory:
            data = m_spStreamFactories->CreateMemoryReadStream(item.m_spDataMemory->GetBuffer(),
                                                               item.m_spDataMemory->GetSize());
            break;
        case CCSPHeader::File:
            data = item.m_spDataFile->GetReadStream();
            break;
        default:
            ThrowDataType();
        }
    }
    SmartPtr<IReadStream> options;
    if (item.m_spOptions)
        options = m_spStreamFactories->CreateMemoryReadStream(item.m_spOptions->GetBuffer(), item.m_spOptions->GetSize());
    std::wstring const name = item.m_spStreamID ? item.m_spStreamID->GetString() : std::wstring();

    m_adapter.Add(SmartPtr<CItemDemultiplexer>(new CDemuxItem(name, options, data)));
    m_total += item.Received();
    // The file now belongs to the completed item's stream.
    item.m_fileName.clear();
    m_current.reset();
}

void CCSPDemultiplexer::DropItem() noexcept
{
    if (!m_current)
        return;
    m_current->DeleteFile();
    m_memoryBytes -= m_current->m_memoryBytes;
    m_fileBytes -= m_current->m_fileBytes;
    m_current.reset();
}

SmartPtr<CItemDemultiplexer> CCSPDemultiplexer::GetItem(unsigned long long index)
{
    if (index >= m_items.size())
        qe::Guard::ThrowArgumentOutOfRangeException(L"cursor", L"",
                                                    QE_THROW_PLACE("velix::data::CCSPDemultiplexer::GetItem"));
    return m_items[static_cast<std::size_t>(index)];
}

SmartPtr<CItemDemultiplexer> CCSPDemultiplexer::GetItem(std::wstring const& name)
{
    for (SmartPtr<CItemDemultiplexer> const& item : m_items) {
        if (item->GetName() == name)
            return item;
    }
    qe::Guard::ThrowInvalidOperationException(L"GetItem", LoadResourceString(velix::msg::ContainerItemMissing),
                                              QE_THROW_PLACE("velix::data::CCSPDemultiplexer::GetItem"));
}

unsigned long long CCSPDemultiplexer::GetCount() { return m_items.size(); }

SmartPtr<qe::IEnumerator<SmartPtr<CItemDemultiplexer>>> CCSPDemultiplexer::GetEnumerator()
{
    return SmartPtr<qe::IEnumerator<SmartPtr<CItemDemultiplexer>>>(
        new COwnedEnumerator<Adapter>(&m_adapter, SmartPtr<SmartPtrObj>(static_cast<SmartPtrObj*>(this))));
}

SmartPtr<ICSPDemultiplexer> CreateCSPDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                   std::wstring const& tempFolder, CCSPLimits const& limits)
{
    return SmartPtr<ICSPDemultiplexer>(
        new CCSPDemultiplexer(spStreamFactories ? spStreamFactories : CreateStreamFactories(), tempFolder, limits));
}

} // namespace velix::data
