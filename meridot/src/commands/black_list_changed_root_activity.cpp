#include "meridot/black_list_changed_root_activity.h"

namespace VelixServer {

wchar_t const* const CBlackListChangedRootActivity::m_name = L"BlackListChangedRootActivity";

CBlackListChangedRootActivity::CBlackListChangedRootActivity() : Velix::CSequenceActivity(1) {}

} // namespace VelixServer
