#include "qe/string_holder.h"

#include "qe/message_ids.h"
#include "qe/messages.h"

namespace qe {

std::wstring CStringHolder::GetReadOnlyError() const { return LoadResourceString(msg::ReadOnly); }
std::wstring CStringHolder::GetItemNonUniqueError() const { return LoadResourceString(msg::ItemNonUnique); }
std::wstring CStringHolder::GetItemNotFoundError() const { return LoadResourceString(msg::ItemNotFound); }
std::wstring CStringHolder::GetObjectNotFoundError() const { return LoadResourceString(msg::ObjectNotFound); }

} // namespace qe
