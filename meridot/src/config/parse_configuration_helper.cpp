// The stored property lists of servers, agents and directory containers as
// model state and "Properties" documents.

#include "meridot/config/parse_configuration_helper.h"

namespace VelixServer {

CParseConfigurationHelper::CParseConfigurationHelper() = default;
CParseConfigurationHelper::~CParseConfigurationHelper() = default;

} // namespace VelixServer
