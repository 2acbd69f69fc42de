/*
 * Shuts down in order: protection stops before the loop, since a loop asked to stop drops later
 * operations.
 */
#include "main/program_exit.h"

#include "main/controllers/protection.h"
#include "main/desktop/tray.h"
#include "main/runtime/async_loop.h"
#include "main/runtime/globals.h"

namespace korvane {

void request_exit()
{
    retire_tray_icon();
    on_stop_protection();
    if (auto loop = async_loop())
        loop->request_stop();
    gui_queue.put({gui_message::force_close, {}});
}

} // namespace korvane
