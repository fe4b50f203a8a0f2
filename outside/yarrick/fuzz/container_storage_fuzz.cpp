// Where a partner's published objects sit, as its federation storage gives
// it: the first line is a security domain's root, each further line an
// object's DN (a leading '*' marks a security domain's own root). Every
// derived container comes once, after its parent.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "yarrick/federation_objects.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::wstring text;
    for (std::size_t i = 0; i < size; ++i)
        text.push_back(static_cast<wchar_t>(data[i]));
    std::size_t start = 0;
    std::size_t end = text.find(L'\n');
    Yarrick2::DomainRefList const domains{{L"sd", text.substr(0, end)}};
    std::shared_ptr<Yarrick2::IAdContainerStorage> const storage = Yarrick2::CreateContainerStorage(domains);
    while (end != std::wstring::npos) {
        start = end + 1;
        end = text.find(L'\n', start);
        std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        bool const isDomain = !line.empty() && line.front() == L'*';
        if (isDomain)
            line.erase(0, 1);
        storage->AddObject(line, L"sd", isDomain);
    }
    std::shared_ptr<Yarrick2::ContainerEnumerator> const containers = storage->GetContainers();
    std::set<std::wstring> seen;
    containers->Reset();
    while (containers->MoveNext()) {
        Yarrick2::CContainerInfo const info = containers->Current();
        if (!seen.insert(info.id.id).second)
            __builtin_trap();
        if (!info.parentId.IsEmpty() && !seen.count(info.parentId.id))
            __builtin_trap();
    }
    return 0;
}
