#pragma once

namespace korvane {

// What the platform's Bluetooth backend needs before the first discovery agent
// is made, so that every advertisement reaches the session.
void prepare_ble_platform();

} // namespace korvane
