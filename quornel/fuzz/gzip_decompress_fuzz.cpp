// Feeds arbitrary bytes, as a peer's gzip file attachment, through the
// converter's decompression. Either the message comes back with one file
// within the converter's limit, or the conversion raises and leaves no file
// of its own in the work folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/perf.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/converter_messages.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

namespace {

using velix::messaging::IMessage;

wchar_t const kSource[] = L"C:\\work\\in.txt.vtzlib";
ULONGLONG const kLimit = 1 << 20;

struct Setting {
    platform::ScopedMachineRoot root;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<velix::network::CZlibConverterMessages> converter;
    std::string work;

    Setting()
    {
        work = root.Path() + "/c/work";
        std::filesystem::create_directories(work);
        qe::perf::OpenServerCounters();
        SmartPtr<velix::network::ICommunicationManager> const manager =
            velix::network::CreateCommunicationManager(locator, L"C:\\work", velix::network::CCommunicationTimeout());
        locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        converter = SmartPtr<velix::network::CZlibConverterMessages>(
            new velix::network::CZlibConverterMessages(locator, 4096, kLimit));
        // The converter keeps only the work folder; manager and locator hold
        // each other and go now.
        locator->RemoveAll();
        manager->Dispose();
    }

    std::size_t Files() const
    {
        std::size_t count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(work)) {
            (void)entry;
            ++count;
        }
        return count;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Setting setting;
    std::string const source = platform::HostPathFromWindows(kSource);
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    SmartPtr<IMessage> const message = velix::messaging::CreateMessage(0, L"Fuzz", L"");
    message->GetHeaders()->GetWellKnownHeaders().SetCompression(true);
    message->GetAttachments().Add(L"in", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(kSource)));
    try {
        SmartPtr<IMessage> const result = setting.converter->ConvertIncoming(message);
        if (result.get() == message.get() || result->GetAttachments().GetCount() != 1 || setting.Files() != 2)
            std::abort();
        SmartPtr<velix::data::IFileReadStream> file;
        if (!velix::data::QueryFileReadStream(result->GetAttachments().GetAt(0).GetStream(), file) || !file)
            std::abort();
        std::string const output = platform::HostPathFromWindows(file->GetFileName());
        if (std::filesystem::file_size(output) > kLimit)
            std::abort();
        file->Close();
        std::filesystem::remove(output);
    } catch (EGeneric const&) {
        if (setting.Files() != 1)
            std::abort();
    }
    return 0;
}
