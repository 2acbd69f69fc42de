#pragma once

#include "main/gui_queue.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace korvane {

namespace gui {
class ProximityGUI;
}
class ProximityScanner;

// A shared pointer that several threads read and replace: each read and each
// replacement is atomic with respect to the others.
template <typename T>
class SharedSlot {
public:
    std::shared_ptr<T> load() const
    {
        std::lock_guard lock(_mutex);
        return _value;
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value)
    {
        std::lock_guard lock(_mutex);
        _value.swap(value);
        return value;
    }
    // Replaces the value only while the slot still holds `expected`.
    bool replace_if(const std::shared_ptr<T>& expected, std::shared_ptr<T> value)
    {
        std::lock_guard lock(_mutex);
        if (_value != expected)
            return false;
        _value.swap(value);
        return true;
    }
    bool clear_if(const std::shared_ptr<T>& expected) { return replace_if(expected, nullptr); }

private:
    mutable std::mutex _mutex;
    std::shared_ptr<T> _value;
};

// The main window once created; cleared when it is destroyed.
extern std::atomic<gui::ProximityGUI*> app_gui;
// The current protection scanner; empty while protection is off.
extern SharedSlot<ProximityScanner> scanner;
// From the loop and tray threads to the widgets.
extern GuiQueue gui_queue;

// Drains gui_queue on the GUI thread. Then it sleeps until a message is put,
// and drains again within 100 ms of that put, never sooner than 100 ms after
// this drain; a failed action sets it again 100 ms later. Once the window has
// been destroyed it neither sleeps nor wakes.
void process_gui_queue();
// Arms the poller's first run 100 ms from now.
void start_gui_polling();
// True while the poller runs: a poll is due, or the next put makes one due.
bool gui_polling_scheduled();

// The program's entry point: wires the pieces together and runs the GUI
// toolkit's main loop until the main window is destroyed.
int main(int argc, char** argv);

} // namespace korvane
