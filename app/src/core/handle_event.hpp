// The event-loop handler: every change of the main thread's state happens here,
// one event at a time.
#pragma once

#include "core/events.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

void handle_event(AppServices &services, UiState &state, LoopEvent event, ControlFlow &flow);

// Redraws the tray icon and menu and pushes the view into the page.
void refresh(UiState &state);

// The tray image for the current state: the dot only while connected.
TrayImage tray_image(bool connected);

} // namespace tindrell::app
