#pragma once
// The library's two modes: a server mode over PostgreSQL and the recorder
// that tests choose (tarvish.h).

#include "dbc/dbc.h"

namespace tarvish {

dbc::CDbConnectionCreator* NewServerCreator();
dbc::CDbConnectionCreator* NewRecordingCreator();

void UseRecorder();
bool RecorderChosen();

} // namespace tarvish
