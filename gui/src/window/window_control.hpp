#pragma once

#include <gtk/gtk.h>

#include "lib/seams.hpp"

namespace velmora::gui::window {

// close_window for one GTK window. Safe to call from any thread; the window is
// held weakly, so closing an already closed window does nothing.
class GtkWindowControl final : public WindowControl {
public:
    explicit GtkWindowControl(GtkWindow* window);
    ~GtkWindowControl() override;
    GtkWindowControl(const GtkWindowControl&) = delete;
    GtkWindowControl& operator=(const GtkWindowControl&) = delete;

    void close() override;

private:
    GWeakRef window_;
};

}  // namespace velmora::gui::window
