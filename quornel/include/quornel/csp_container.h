#pragma once
// The CSP item container: named items (envelope, attachments) as one byte
// stream and back. The stream is the plain concatenation of items, each a
// 24-byte little-endian header (magic "FCSP") followed by its option bytes,
// its name as UTF-16LE without terminator, and its data. There is no stream
// header, no count and no checksum.
//
// A multiplexer is a read stream that pulls every byte from its items' own
// streams; a demultiplexer is a write stream that parses items as bytes
// arrive and keeps file items in temporary files named by a new GUID and
// ".vtzlib.tmp" in its folder. Neither locks: each is used by one thread at a
// time.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "qe/collections.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"

namespace velix::data {

// One item header as it travels.
struct CCSPHeader {
    static constexpr std::uint32_t kMagic = 0x50534346; // the bytes "FCSP"
    static constexpr std::uint16_t kVersion = 1;        // written; 0 and 1 are read
    static constexpr std::uint64_t kSize = 24;

    enum DataType : std::uint32_t { String = 1, Memory = 2, File = 3 };

    std::uint32_t m_magic = kMagic;
    std::uint16_t m_version = kVersion;
    std::uint16_t m_reserved = 0;
    std::uint16_t m_optionsLength = 0;
    std::uint16_t m_streamIdLength = 0;
    std::uint32_t m_dataType = 0;
    std::uint64_t m_dataLength = 0;

    CCSPHeader() = default;
    // From an item's streams (options and stream id may be empty): the data
    // type by the data stream's face, tried as file, string, memory. No data
    // stream raises the null-argument error "spData", another face the
    // argument error "spData unknown stream type".
    CCSPHeader(SmartPtr<IReadStream> const& spData, SmartPtr<IReadStream> const& spOptions,
               SmartPtr<IReadStream> const& spStreamID);

    // The 24 bytes as they travel.
    void ToBytes(std::uint8_t* bytes) const;
    // The fields of 24 bytes, unchecked.
    static CCSPHeader FromBytes(std::uint8_t const* bytes);

    // Header, options, name and data together.
    std::uint64_t ItemLength() const { return kSize + m_optionsLength + m_streamIdLength + m_dataLength; }
};

struct ICSPMultiplexer : IReadStream {
    // GetSize: the sum of the items' lengths. Reset: back to the first byte
    // of the first item, every item stream rewound. Read: the next bytes of
    // the stream; a call never begins an item's header with fewer than 24
    // bytes of buffer left, so it may give fewer bytes than asked before the
    // end, and 0 only at the end. A count below 24 where a header begins
    // raises the argument error "buffer too small". An item whose streams
    // give another number of bytes than their sizes said when it was added
    // raises an invalid-operation error ("invalid read options data",
    // "invalid read stream id data", "invalid read data") rather than shift
    // every later byte. Clone raises the not-implemented error. Dispose
    // disposes every item stream.

    // Appends an item; the options may be empty. A name or options longer
    // than 65535 bytes is refused with an argument error ("name",
    // "spOptions"), as the header could not say their length.
    virtual void AddItem(std::wstring const& name, SmartPtr<IReadStream> const& spData,
                         SmartPtr<IReadStream> const& spOptions = SmartPtr<IReadStream>()) = 0;
};

// One completed item of a demultiplexer.
struct CItemDemultiplexer : virtual SmartPtrObj {
    // Empty when the item has no data.
    virtual SmartPtr<IReadStream> GetData() = 0;
    virtual std::wstring GetName() = 0;
    // Empty when the item has no options; otherwise a memory stream.
    virtual SmartPtr<IReadStream> GetOptions() = 0;
};

// What a demultiplexer spends on outside bytes before it refuses an item
// with the argument error "m_cspHeader.m_dataLength". Counted over all items
// of one demultiplexer, checked against each header before anything of its
// item is stored.
struct CCSPLimits {
    // Names, options, and the data of memory and string items: held in memory.
    std::uint64_t m_maxMemoryBytes = 256ull << 20;
    // The data of file items: written to the temporary folder.
    std::uint64_t m_maxFileBytes = 64ull << 30;
};

struct ICSPDemultiplexer : IWriteStream, qe::IEnumerable<SmartPtr<CItemDemultiplexer>> {
    // GetSize: the completed items' lengths and what has arrived of the item
    // being received. Reset: drops the item being received and rewinds the
    // completed items' streams. Write: takes the whole count or raises; a
    // header must arrive whole within one call (the argument error
    // "buffSize" otherwise). An error leaves the completed items as they were
    // and deletes the temporary file of the item it ended. GetEnumerator: the
    // completed items in arrival order. Dispose does nothing.
    //
    // A file item's temporary file stays when it completes: its data stream
    // refers to it, and deleting it is up to whoever holds that stream. The
    // file of an item that never completes is deleted: when a Write fails
    // inside it, when Reset drops it, or when the demultiplexer goes.

    // Past the end: the argument-out-of-range error "cursor".
    virtual SmartPtr<CItemDemultiplexer> GetItem(unsigned long long index) = 0;
    // The first item of exactly that name; none: the invalid-operation error
    // "GetItem".
    virtual SmartPtr<CItemDemultiplexer> GetItem(std::wstring const& name) = 0;
    virtual unsigned long long GetCount() = 0;
};

struct ICSPMultiplexerFactories : virtual SmartPtrObj {
    virtual SmartPtr<ICSPMultiplexer> CreateMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories) = 0;
    // Over the factory's own stream factories.
    virtual SmartPtr<ICSPMultiplexer> CreateMultiplexer() = 0;
    virtual SmartPtr<ICSPDemultiplexer> CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                            std::wstring const& folder) = 0;
    // In the factory's own folder.
    virtual SmartPtr<ICSPDemultiplexer> CreateDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories) = 0;
    // Over the factory's own stream factories, in its own folder.
    virtual SmartPtr<ICSPDemultiplexer> CreateDemultiplexer() = 0;
};

// Empty stream factories become new ones. A demultiplexer's folder is used as
// given, but that an empty one becomes "." and "\" is appended unless it
// ends in "\" or "/". The factories give their demultiplexers their limits.
SmartPtr<ICSPMultiplexer> CreateCSPMultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories);
SmartPtr<ICSPDemultiplexer> CreateCSPDemultiplexer(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                   std::wstring const& tempFolder,
                                                   CCSPLimits const& limits = CCSPLimits());
SmartPtr<ICSPMultiplexerFactories> CreateCSPMultiplexerFactories(SmartPtr<IStreamFactories> const& spStreamFactories,
                                                                 std::wstring const& tempFolder,
                                                                 CCSPLimits const& limits = CCSPLimits());

} // namespace velix::data
