// The agent's process-wide objects, made before the entry point and taken
// down at exit. Only the agent program links this file.

#include "tovrin/agent_globals.h"

namespace {

Tovrin::CAgentGlobals const g_agentGlobals;

} // namespace
