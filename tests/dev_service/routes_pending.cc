/*
 * Registers no routes for sync, storage, devices or drive.
 */
#include "tests/dev_service/routes.h"
namespace norv::dev {
void add_sync_routes(Router&) {}
void add_storage_routes(Router&) {}
void add_device_routes(Router&) {}
void add_drive_routes(Router&) {}
}  // namespace norv::dev
