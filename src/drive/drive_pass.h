#pragma once
/// One synchronisation pass of the encrypted drive folder, as the background loop runs it.
#include "core/config.h"

namespace norv::drive {

/// Uploads local changes of the drive folder and downloads missing files. Never throws: a
/// failure is printed as one line and the pass ends; the next pass starts over.
void drive_pass(const config::Config& config);

}  // namespace norv::drive
