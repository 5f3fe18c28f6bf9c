/*
 * Exposes the JSON writer's UTF-8 validity check as the drive module's own function.
 */
#include "drive/utf8.h"

#include "core/json_write.h"

namespace norv::drive {

bool valid_utf8(std::string_view s) { return json::valid_utf8(s); }

}  // namespace norv::drive
