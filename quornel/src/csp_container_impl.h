#pragma once
// The CSP multiplexer, demultiplexer and their factories.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qe/collections.h"
#include "quornel/csp_container.h"

namespace velix::data {

class CCSPMultiplexer : public ICSPMultiplexer {
public:
    explicit CCSPMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories);

    std::uint64_t GetSize() override;
    void Reset() override;
    std::uint64_t Read(void* buffer, std::uint64_t count) override;
    SmartPtr<IReadStream> Clone() override;
    void AddItem(std::wstring const& name, SmartPtr<IReadStream> const& spData,
                 SmartPtr<IReadStream> const& spOptions) override;
    void Dispose() override;

private:
    struct CCSPItem {
        // Bytes of this item already delivered.
        std::uint64_t m_position = 0;
        // The item's length as counted when it was added.
        std::uint64_t m_length = 0;
        SmartPtr<IReadStream> m_spStreamID;
        SmartPtr<IReadStream> m_spData;
        SmartPtr<IReadStream> m_spOptions;
        // Built when the item's first byte is read; its lengths rule the item
        // from then on.
        CCSPHeader m_header;

        std::uint64_t Read(std::uint8_t* buffer, std::uint64_t count);
        bool Finished() const { return m_position != 0 && m_position == m_header.ItemLength(); }
    };

    SmartPtr<IStreamFactories> m_spStreamFactories;
    std::vector<CCSPItem> m_items;
    std::uint64_t m_totalLength = 0;
    std::uint64_t m_position = 0;
    std::uint64_t m_currentStart = 0;
    std::size_t m_current = 0;
};

class CCSPDemultiplexer : public ICSPDemultiplexer {
public:
    CCSPDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories, std::wstring const& tempFolder,
                      CCSPLimits const& limits);
    ~CCSPDemultiplexer() override;

    std::uint64_t GetSize() override;
    void Reset() override;
    std::uint64_t Write(void const* buffer, std::uint64_t count) override;
    SmartPtr<CItemDemultiplexer> GetItem(unsigned long long index) override;
    SmartPtr<CItemDemultiplexer> GetItem(std::wstring const& name) override;
    unsigned long long GetCount() override;
    SmartPtr<qe::IEnumerator<SmartPtr<CItemDemultiplexer>>> GetEnumerator() override;
    void Dispose() override {}

    std::wstring const& TempFolder() const { return m_tempFolder; }

private:
    using Items = std::vector<SmartPtr<CItemDemultiplexer>>;
    using Adapter = qe::CValueVectorAdapter<SmartPtr<CItemDemultiplexer>>;
    struct CCSPItem;

    void PreProcessing(std::uint8_t const* header);
    SmartPtr<IFileWriteStream> SpoolFile(std::wstring const& path);
    void FinishItem();
    // The completed read stream of a string item's store.
    SmartPtr<IReadStream> StringForRead(IStringWriteStream& store);
    // Drops the item being received; its temporary file goes with it.
    void DropItem() noexcept;

    SmartPtr<IStreamFactories> m_spStreamFactories;
    std::wstring m_tempFolder;
    CCSPLimits m_limits;
    Items m_items;
    Adapter m_adapter{&m_items, false, false};
    std::unique_ptr<CCSPItem> m_current;
    std::uint64_t m_total = 0;
    // What the items spend of the limits, the item being received included.
    std::uint64_t m_memoryBytes = 0;
    std::uint64_t m_fileBytes = 0;
};

class CCSPMultiplexerFactories : public ICSPMultiplexerFactories {
public:
    CCSPMultiplexerFactories(SmartPtr<IStreamFactories> const& spStreamFactories, std::wstring const& tempFolder,
                             CCSPLimits const& limits)
        : m_spStreamFactories(spStreamFactories), m_tempFolder(tempFolder), m_limits(limits)
    {
    }

    SmartPtr<ICSPMultiplexer> CreateMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories) override;
    SmartPtr<ICSPMultiplexer> CreateMultiplexer() override;
    SmartPtr<ICSPDemultiplexer> CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                    std::wstring const& folder) override;
    SmartPtr<ICSPDemultiplexer> CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories) override;
    SmartPtr<ICSPDemultiplexer> CreateDemultiplexer() override;

private:
    SmartPtr<IStreamFactories> m_spStreamFactories;
    std::wstring m_tempFolder;
    CCSPLimits m_limits;
};

} // namespace velix::data
