// The library's entry point: a connection creator of the mode chosen.

#include <atomic>

#include "dbc/dbc.h"
#include "dbc/library_texts.h"
#include "qe/messages.h"
#include "tarvish_modes.h"

QE_DEFINE_SELF_INSTANCE();
DBC_REGISTER_LIBRARY_TEXTS();

namespace tarvish {
namespace {

std::atomic<bool> g_recorder{false};

} // namespace

void UseRecorder() { g_recorder.store(true); }

bool RecorderChosen() { return g_recorder.load(); }

} // namespace tarvish

extern "C" __attribute__((visibility("default"))) dbc::CDbConnectionCreator* GetConnectionCreator()
{
    return tarvish::RecorderChosen() ? tarvish::NewRecordingCreator() : tarvish::NewServerCreator();
}
