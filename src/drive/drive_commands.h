#pragma once
/// The two command words of the encrypted drive.
#include <optional>
#include <string>

#include "core/config.h"

namespace norv::drive {

/// `drive-code`: with a code, stores it in the credential store; without one, tells whether a
/// code is stored.
void drive_code_cmd(const std::optional<std::string>& code);
/// `drive-sync`: one drive pass and its counter line (and the notice of a new drive's code).
void drive_sync_cmd(config::Config config);

}  // namespace norv::drive
