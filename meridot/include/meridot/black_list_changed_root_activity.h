#pragma once
// Root of a workflow run after the black list changed: a plain sequence of
// its children with no properties of its own; whatever the run needs its
// children take through their links.

#include "drumlet/composite_activity.h"

namespace VelixServer {

class CBlackListChangedRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "BlackListChangedRootActivity"

    CBlackListChangedRootActivity();
};

} // namespace VelixServer
