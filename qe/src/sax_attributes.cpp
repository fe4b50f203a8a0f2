#include "qe/sax_attributes.h"

namespace qe {

CSaxAttributes::CSaxAttributes(unsigned long long capacity) { m_items.reserve(capacity); }

} // namespace qe
