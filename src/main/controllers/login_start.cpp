#include "main/controllers/login_start.h"

#include "common/log.h"
#include "gui/proximity_gui.h"
#include "main/controllers/protection.h"
#include "main/desktop/autostart.h"
#include "main/desktop/config_file.h"
#include "main/runtime/globals.h"

namespace korvane {

void start_saved_protection()
{
    gui::ProximityGUI* window = app_gui.load();
    if (!window || window->is_active || !window->device_chosen())
        return;
    // A protection scanner beside the calibration's would hear the walk and
    // lock during it: the start waits for the walk to end, and is then taken
    // again (a calibration that paused protection has resumed it by then).
    if (window->calibrating()) {
        window->after_calibration(start_saved_protection);
        return;
    }
    // At login the adapter often comes after the session (USB dongles, rfkill
    // restore, slow firmware): protection waits for it rather than give up.
    const AdapterWaitingStarts waiting;
    window->_toggle_protection();
}

std::optional<QString> on_login_start_toggled(bool enabled)
{
    const auto error = enabled ? register_login_start(absolute_settings_folder()) : unregister_login_start();
    if (!error)
        return std::nullopt;
    const QString message = (enabled ? QStringLiteral("Nie udało się włączyć startu po zalogowaniu: ")
                                     : QStringLiteral("Nie udało się wyłączyć startu po zalogowaniu: "))
                            + *error;
    log_line(QStringLiteral("[ERROR] ") + message);
    return message;
}

} // namespace korvane
